// One channel of the connection layer: flow control both ways, the request
// queue with in-order replies, EOF and CLOSE. The connection's reader feeds
// it (on*); the session task uses it through ssh::Channel.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ssh/server.h"

namespace orv::ssh::detail {

struct ConnCore;

// Waits on cv until pred() holds or ctx is done (slices short enough for a
// cancel to be seen promptly). False when ctx ended first.
template <class Lock, class Pred>
bool waitCtx(std::condition_variable& cv, Lock& lk, const Context& ctx, Pred pred) {
  while (!pred()) {
    if (ctx.done()) return false;
    auto slice = std::min<Duration>(ctx.remaining(), std::chrono::milliseconds(50));
    cv.wait_for(lk, slice);
  }
  return true;
}

struct ChannelCore : std::enable_shared_from_this<ChannelCore> {
  ChannelCore(std::shared_ptr<ConnCore> conn, uint32_t id, std::string type, uint32_t peerId,
              uint32_t peerWindow, uint32_t peerMaxPacket, uint32_t window, uint32_t maxPacket);

  // From the reader. An error is the peer's protocol fault.
  Error onData(ByteView data);
  Error onExtendedData(ByteView data);
  Error onWindowAdjust(uint32_t n);
  void onEof();
  void onClose();
  void onRequest(std::string type, bool wantReply, Bytes payload);
  // The connection ended: every wait ends.
  void onConnEnded();

  Result<ChannelRequest> nextRequest(const Context& ctx);
  Result<size_t> read(std::span<uint8_t> buf, const Context& ctx);
  Error writeData(uint32_t ext, ByteView data, const Context& ctx);
  Error sendRequest(std::string_view type, ByteView payload, const Context& ctx);
  Error closeWrite(const Context& ctx);
  void close();
  Error reply(uint64_t seq, bool ok);

  const std::shared_ptr<ConnCore> conn;
  const uint32_t id;
  const std::string type;
  const uint32_t peerId;
  const uint32_t window;     // what we grant
  const uint32_t maxPacket;  // largest data packet we take

  mutable std::mutex mu;
  std::condition_variable cv;
  // Output side.
  uint64_t peerWindow;
  uint32_t peerMaxPacket;
  int inflight = 0;          // sends under way outside mu
  bool closeQueued = false;  // close() called or peer CLOSE seen: no new sends
  bool closeSent = false;
  bool eofSent = false;
  // Input side.
  Bytes in;
  size_t inPos = 0;
  uint32_t ourWindow;     // what the peer may still send
  uint32_t consumed = 0;  // read but not granted back yet
  bool peerEof = false;
  bool peerClosed = false;
  bool connEnded = false;
  // Requests.
  std::deque<ChannelRequest> requests;
  uint64_t nextReplySeq = 0;         // the seq the next want-reply request gets
  uint64_t replyDue = 0;             // the seq whose reply goes out next
  std::map<uint64_t, bool> replies;  // answered, waiting for earlier ones
  bool replySending = false;

 private:
  // Takes a send slot; false when the channel no longer sends.
  bool beginSendLocked() const;
  // Sends msg with a slot taken by beginSendLocked, then sends a queued CLOSE
  // when this was the last send under way.
  Error sendInSlot(ByteView msg, const Context& ctx);
  void finishSend();
  void sendClose();
  Error drainReplies();
};

}  // namespace orv::ssh::detail
