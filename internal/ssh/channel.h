// One channel of the connection layer.
//
// Its protocol state (both windows, the data held for a shut window, reply
// order, the close decision, when the id goes back) belongs to the
// connection's loop, like every other part of the connection: only the loop
// thread reads or changes it, so it needs no lock and no thread ever waits
// on another for it. A session meets the loop in two places only:
// - the port below (one mutex): input bytes, the peer's EOF/CLOSE, queued
//   requests, "the channel is done", and the totals its writes wait on; a
//   reader waiting with nothing buffered lends its buffer there, and the
//   loop copies input straight into it;
// - the connection's mailbox: data, EOF, requests, replies, window grants
//   and the close, posted in order. The loop applies them in that order, so
//   a CLOSE follows the channel's data without any bookkeeping of sends.
//   Sessions of one channel post data and the EOF in turns (the port's
//   sendTurn), so an EOF never overtakes a write already under way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// The peer's half of the channel.
enum class InHalf { Open, Eof, Closed };

// What a session asks the loop to do for its channel (the mailbox's entries).
enum class ChanCmd : uint8_t {
  Data,   // arg: 0, or the extended data type; bytes: the data
  Msg,    // bytes: one whole message, sent in turn after held data
  Grant,  // arg: bytes read, to grant back
  Reply,  // arg: seq << 1 | ok
  Close,
};

struct ChannelCore : std::enable_shared_from_this<ChannelCore> {
  ChannelCore(std::shared_ptr<ConnCore> conn, uint32_t id, uint64_t serial, std::string type,
              uint32_t peerId, uint32_t peerWindow, uint32_t peerMaxPacket, uint32_t window,
              uint32_t maxPacket);

  // --- The loop's side. An error is the peer's protocol fault (on*) or the
  // transport's (apply).
  Error onData(ByteView data);
  Error onExtendedData(ByteView data);
  Error onWindowAdjust(uint32_t n);
  void onEof();
  Error onClose();
  Error onRequest(std::string type, bool wantReply, Bytes payload);
  Error apply(ChanCmd cmd, uint64_t arg, ByteView bytes);
  // Once per loop turn, after the turn's input: wakes a session waiting on
  // the port (input arrived for it), with the port's lock released.
  void wakeWaiters();
  // The connection ended: every wait ends, the close callback runs.
  void onConnEnded();
  // The loop's stall timer: since when held data waits for a shut window.
  std::optional<SteadyClock::time_point> shutSince() const { return shutSince_; }

  // --- The session's side (any thread).
  Result<ChannelRequest> nextRequest(const Context& ctx);
  void refuseRequests();
  Result<size_t> read(std::span<uint8_t> buf, const Context& ctx);
  Error writeData(uint32_t ext, ByteView data, const Context& ctx);
  Error sendRequest(std::string_view type, ByteView payload, const Context& ctx);
  Error closeWrite(const Context& ctx);
  void close();
  Error reply(uint64_t seq, bool ok);
  void setOnClose(std::function<void()> fn);
  bool peerEof() const;
  bool peerClosed() const;

  const std::shared_ptr<ConnCore> conn;
  const uint32_t id;
  const uint64_t serial;  // never reused: a late command cannot reach the id's next channel
  const std::string type;
  const uint32_t peerId;
  const uint32_t window;     // what we grant
  const uint32_t maxPacket;  // largest data packet we take

  // --- The port (mu): what sessions and the loop share.
  mutable std::mutex mu;
  std::condition_variable cv;
  InHalf in = InHalf::Open;  // written by the loop
  bool eofSeen = false;      // the peer's EOF came (before its CLOSE, if any)
  bool done = false;         // the loop decided our close, or the connection ended
  bool closing = false;      // close() was called: nothing new is posted
  bool eofPosted = false;
  // A write's run or the EOF is being posted: the other waits its turn, so
  // a write that found no EOF posted has its data in the mailbox before the
  // EOF, and an EOF that could not be posted is not taken as sent.
  bool sendTurn = false;
  // Set with closing, or when the loop decides our close: a post waiting for
  // room in the mailbox gives up.
  std::atomic<bool> closingFlag{false};
  int waiters = 0;  // sessions waiting on cv: the loop wakes only these
  Bytes inBuf;
  size_t inPos = 0;
  // A reader's own buffer while it waits on an empty inBuf: input goes there
  // first (its one copy out of the packet), what does not fit to inBuf.
  uint8_t* lent = nullptr;
  size_t lentCap = 0, lentLen = 0;
  uint32_t consumed = 0;  // read but not granted back yet
  std::deque<ChannelRequest> requests;
  size_t requestBytes = 0;  // payload bytes in requests
  bool refusing = false;    // requests are answered with failure on arrival
  // A write returns once the peer's window (credit: all it ever granted)
  // covers every data byte posted; it posts ahead only a bounded amount.
  uint64_t credit;
  uint64_t posted = 0;
  std::function<void()> onCloseFn;

 private:
  // Loop only.
  struct Held {
    bool data;
    uint32_t ext;
    Bytes bytes;
    size_t pos = 0;
    bool answer = false;  // a reply to one of the peer's requests
  };
  uint64_t peerWindow_;
  uint32_t peerMaxPacket_;
  uint32_t ourWindow_;  // what the peer may still send
  bool decided_ = false;
  bool wakeDue_ = false;      // input this turn: wakeWaiters is due
  bool closeWanted_ = false;  // our CLOSE goes once the held messages are out
  bool closeSent_ = false;
  bool eofSent_ = false;  // no data after our EOF (writes take turns with it; the last guard)
  bool released_ = false;
  std::deque<Held> held_;  // waiting behind data the peer's window does not take yet
  std::optional<SteadyClock::time_point> shutSince_;
  uint64_t nextReplySeq_ = 0;         // the seq the next want-reply request gets
  uint64_t replyDue_ = 0;             // the seq whose reply goes out next
  std::map<uint64_t, bool> replies_;  // answered, waiting for earlier ones
  uint64_t heldAnswers_ = 0;          // replies in held_: count as not answered yet

  Error emitMsg(ByteView msg, bool answer = false);
  Error emitData(uint32_t ext, ByteView data);
  // Frames what the window takes; returns how much.
  Result<size_t> frame(uint32_t ext, ByteView data);
  Error flushHeld();
  Error applyReply(uint64_t seq, bool ok);
  Error grant(uint32_t n);
  // Our side is done: the port says so, the close callback runs (here, on
  // the loop), the idle rule counts the channel no longer.
  void decide();
  Error writeClose();
  void maybeRelease();
  void setShut(bool shut);
  // Session side: posts to the mailbox (control ones never wait for room).
  Error post(ChanCmd cmd, uint64_t arg, ByteView bytes, const Context& ctx, bool control = false);
  bool sendingLocked() const { return !closing && !done; }
  // Wakes the port's waiters; lk held, released here.
  void notifyUnlock(std::unique_lock<std::mutex>& lk);
  // Posts under the send turn (lk held on entry and on return).
  Error postInTurn(std::unique_lock<std::mutex>& lk, ChanCmd cmd, uint64_t arg, ByteView bytes,
                   const Context& ctx);
  template <class Pred>
  bool waitPort(std::unique_lock<std::mutex>& lk, const Context& ctx, Pred pred) {
    ++waiters;
    bool ok = waitCtx(*this, lk, ctx, pred);
    --waiters;
    return ok;
  }
};

}  // namespace orv::ssh::detail
