// One channel of the connection layer: flow control both ways, the request
// queue with in-order replies, EOF and CLOSE. The connection's reader feeds
// it (on*); the session task uses it through ssh::Channel.
//
// Every message of a channel goes out through a send slot (beginSendLocked /
// sendInSlot), so that the CLOSE is written after every other message of the
// channel and nothing follows it; the id goes back to the table once, after
// our CLOSE was written and the peer's arrived.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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

// "60s", "250ms": for texts that name a time limit.
std::string durationText(Duration d);

// Waits on owner.cv (lk holds owner.mu) until pred() holds or ctx is done;
// false when ctx ended first. A cancel wakes it at once; its callback keeps
// the owner alive, as it may run after the wait.
template <class Owner, class Pred>
bool waitCtx(Owner& owner, std::unique_lock<std::mutex>& lk, const Context& ctx, Pred pred) {
  return waitCond(
      owner.cv, lk, ctx, [&owner] { return owner.shared_from_this(); }, pred);
}

// What a peer can make one channel hold before it is a protocol error:
// requests nobody has taken yet (count and bytes) and want-reply requests
// whose answer has not gone out.
inline constexpr size_t kMaxQueuedRequests = 256;
inline constexpr size_t kMaxQueuedRequestBytes = 1024 * 1024;
inline constexpr uint64_t kMaxPendingReplies = 256;

// Our half of the channel, in order.
enum class OutHalf {
  Open,
  EofSent,       // no more data; requests still go
  CloseQueued,   // close decided: no new sends; CLOSE once the sends under way end
  CloseWriting,  // the CLOSE is being written
  Closed,        // CLOSE written: nothing more on this channel
};
// The peer's half.
enum class InHalf { Open, Eof, Closed };

struct ChannelCore : std::enable_shared_from_this<ChannelCore> {
  ChannelCore(std::shared_ptr<ConnCore> conn, uint32_t id, std::string type, uint32_t peerId,
              uint32_t peerWindow, uint32_t peerMaxPacket, uint32_t window, uint32_t maxPacket);

  // From the reader. An error is the peer's protocol fault.
  Error onData(ByteView data);
  Error onExtendedData(ByteView data);
  Error onWindowAdjust(uint32_t n);
  void onEof();
  void onClose();
  // Runs the close callback queueCloseLocked took (if any), then lets a
  // peer's CLOSE that waits for it go on.
  void runCloseFn(std::function<void()>& fn);
  Error onRequest(std::string type, bool wantReply, Bytes payload);
  // The connection ended: every wait ends.
  void onConnEnded();

  Result<ChannelRequest> nextRequest(const Context& ctx);
  void refuseRequests();
  Result<size_t> read(std::span<uint8_t> buf, const Context& ctx);
  Error writeData(uint32_t ext, ByteView data, const Context& ctx);
  Error sendRequest(std::string_view type, ByteView payload, const Context& ctx);
  Error closeWrite(const Context& ctx);
  void close();
  Error reply(uint64_t seq, bool ok);
  void setOnClose(std::function<void()> fn);

  const std::shared_ptr<ConnCore> conn;
  const uint32_t id;
  const std::string type;
  const uint32_t peerId;
  const uint32_t window;     // what we grant
  const uint32_t maxPacket;  // largest data packet we take

  mutable std::mutex mu;
  std::condition_variable cv;
  OutHalf out = OutHalf::Open;
  InHalf in = InHalf::Open;
  bool connEnded = false;
  bool released = false;  // the id went back to the table
  // Output side.
  uint64_t peerWindow;
  uint32_t peerMaxPacket;
  int inflight = 0;  // sends under way outside mu
  std::function<void()> onCloseFn;
  // The close callback runs outside mu on the thread that closed first; the
  // peer's CLOSE waits for it, so that whatever the peer sends after its
  // CLOSE (such as the next channel open) meets its effect.
  bool closeFnRunning = false;
  // Input side. Readers waiting for data are woken when it stops being
  // empty, not for each packet that arrives before they take it.
  int readers = 0;
  Bytes inBuf;
  size_t inPos = 0;
  uint32_t ourWindow;     // what the peer may still send
  uint32_t consumed = 0;  // read but not granted back yet
  // Requests.
  std::deque<ChannelRequest> requests;
  size_t requestBytes = 0;           // payload bytes in requests
  uint64_t nextReplySeq = 0;         // the seq the next want-reply request gets
  uint64_t replyDue = 0;             // the seq whose reply goes out next
  std::map<uint64_t, bool> replies;  // answered, waiting for earlier ones
  bool replySending = false;
  bool refusing = false;  // requests are answered with failure on arrival

 private:
  bool sendingLocked() const {
    return (out == OutHalf::Open || out == OutHalf::EofSent) && !connEnded;
  }
  // Takes a send slot; false when the channel no longer sends.
  bool beginSendLocked();
  // Sends msg with a slot taken by beginSendLocked, then writes a queued
  // CLOSE when this was the last send under way.
  Error sendInSlot(ByteView msg, const Context& ctx);
  Error sendInSlot(std::span<const MessageParts> msgs, const Context& ctx);
  // Our side is done: no new sends, and what was queued for a reader that
  // will not come is dropped. The close callback, if due, is moved to fn.
  // True when this call decided the close (the channel no longer counts as open).
  bool queueCloseLocked(std::function<void()>& fn);
  // True (once) when the CLOSE is due now; the caller writes it.
  bool takeCloseLocked();
  void writeClose();
  // True (once) when both CLOSEs are through; the caller releases the id.
  bool takeReleaseLocked();
  Error drainReplies();
};

}  // namespace orv::ssh::detail
