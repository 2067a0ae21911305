// The connection layer of a logged-in connection: its loop, the channel
// table and the queue of channel opens.
//
// All protocol state belongs to one thread, the loop (run(), on the
// connection's own thread or the caller's): the transport (keys, sequence
// numbers, key exchanges, buffers) and every channel's windows, held data,
// reply order and close (channel.h). So the core reads as a single-threaded
// state machine, and the loop never waits on a session. Each turn it
//   1. waits for input, room to write (when output is pending), its waker
//      and its next timer (idle, keepalive, a peer that takes nothing or
//      keeps a window shut);
//   2. runs the timers and a close() asked for by another thread;
//   3. dispatches every packet the input holds (read ahead, opened in place);
//   4. applies the mailbox in order: messages go to the transport, which
//      frames them (or holds them while our key exchange runs); channel
//      commands change the channel's state and emit what is due;
//   5. writes what the peer takes now, never waiting for the rest (a write
//      that took the output back below its mark lets 4 and 5 run once more:
//      the mailbox held back for it goes on now, not at the next input).
// Sessions never touch that state. They append to the mailbox (under the
// connection's mutex, one wake-up per turn; a session waits only while it is
// full) and meet each channel's small port (channel.h). Being FIFO, the
// mailbox keeps each session's messages in the order it sent them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/ssh/channel.h"
#include "internal/ssh/server.h"
#include "internal/ssh/transport.h"
#include "internal/sys/clock.h"
#include "internal/sys/net.h"

namespace orv::ssh::detail {

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  ConnCore(std::unique_ptr<Transport> t, const ServerConfig& cfg, Identity id);

  // Runs the loop on a thread of its own, or on the caller's.
  void start();
  Error serve();
  bool started();
  void run();
  // The connection ended: every wait ends, every channel with it.
  void end(Error why);
  // The idle and keepalive rules; false once they ended the connection.
  bool runTimers();
  // How long the loop may wait before runTimers is due.
  Duration timerWait();
  // Wakes the loop (from any thread) so that it looks at its timers again.
  void wakeLoop();
  // A channel open came in, or an open or channel no longer counts as
  // open (answered with failure; our CLOSE decided): the idle rule's count.
  void busyUp();
  void busyDown();
  void openAnswered();
  // One message; an error ends the connection (after DISCONNECT).
  Error dispatch(ByteView msg);

  // Hands messages to the loop, in order; a session waits (within ctx)
  // while the mailbox is full. The loop writes them; a peer that takes
  // nothing for the write timeout ends the connection.
  Error send(ByteView msg, const Context& ctx);
  Error send(std::span<const MessageParts> msgs, const Context& ctx);
  // A channel's command (kind: ChanCmd + 1). control: small and bounded,
  // never waits for room; abort: a wait for room ends when it turns true.
  Error post(uint8_t kind, uint32_t id, uint64_t serial, uint64_t arg, ByteView body,
             const Context& ctx, bool control, const std::atomic<bool>* abort);
  // Wakes sessions waiting for room so that they look at their abort flag.
  void wakePosters();
  // The loop: the mailbox to the transport (force: even while it holds
  // output back), then what the peer takes of it now.
  Error drainOutbox(bool force);
  Error flush();
  // The peer let a write or a window wait run out: the connection ends.
  void stalled(std::string what);

  // Channel opens.
  Result<NewChannel> nextChannel(const Context& ctx);
  Result<std::shared_ptr<Channel>> accept(NewChannel& nc);
  Error reject(uint32_t peerId, uint32_t reason, std::string_view text);
  // The loop's channel for a command (nullptr once that channel is gone).
  std::shared_ptr<ChannelCore> channel(uint32_t id, uint64_t serial);
  // Frees our id once both CLOSEs are through (only while ch still holds it).
  void release(uint32_t id, const ChannelCore* ch);

  Result<GlobalReply> sendGlobalRequest(std::string_view type, bool wantReply, ByteView payload,
                                        const Context& ctx);

  void close(uint32_t reason, std::string_view text);
  Error wait();

  std::unique_ptr<Transport> t;
  const ServerConfig cfg;
  const Identity identity;
  const Context ctx;  // cancelled when the connection ends

  std::mutex mu;
  std::condition_variable cv;
  std::deque<NewChannel> opens;
  size_t pendingOpens = 0;  // arrived, not answered yet (queued or with onChannelOpen)
  std::map<uint32_t, std::shared_ptr<ChannelCore>> channels;
  uint64_t channelSerial = 0;  // (mu)
  // Channels holding data for a shut window: the stall timer's (the loop's).
  std::vector<ChannelCore*> shut;
  // Channels whose waiting session is woken at the end of the turn's input (the loop's).
  std::vector<std::shared_ptr<ChannelCore>> toWake;
  // One of our global requests that wants a reply (done, reply: mu).
  struct GlobalWait {
    bool done = false;
    GlobalReply reply;
  };
  // Posted with their mailbox entries, in the same order (mu); the loop
  // takes them as it writes the requests, so its list of requests awaiting
  // a reply is in wire order: replies match by order alone.
  std::deque<std::shared_ptr<GlobalWait>> globalPosted;
  std::deque<std::shared_ptr<GlobalWait>> globalTaken;    // the loop's, from globalPosted
  std::deque<std::shared_ptr<GlobalWait>> globalPending;  // the loop's: written, reply awaited
  // Keepalive: the loop thread only.
  SteadyClock::time_point keepaliveAt;
  SteadyClock::time_point keepaliveSent;
  std::shared_ptr<GlobalWait> keepaliveWait;
  bool ended = false;
  Error endErr;
  Error fault;  // a cause found by a writer, preferred over the loop's
  std::thread reader;
  bool running = false;  // start() or serve() was called

  // The loop's timers (transport.clock).
  std::shared_ptr<sys::Clock> clock;
  sys::Waker waker;
  bool loopWoken = false;      // a wake-up is on its way (mu)
  std::thread::id loopThread;  // (mu)
  Bytes outbox;                // messages and commands for the loop, each behind a head (mu)
  Bytes loopOutbox;            // the loop's, taken from outbox
  size_t loopQueued = 0;       // bytes of outbox the loop itself posted (mu; read by the loop)
  bool draining = false;       // drainOutbox runs (the loop's)
  int smallTurns = 0;          // in a row, with little in the mailbox
  std::optional<std::pair<uint32_t, std::string>> closeReq;  // close() from a session (mu)
  std::optional<SteadyClock::time_point> stallSince;         // output pending without progress
  std::optional<SteadyClock::time_point> holdSince;  // our key exchange holds the output (loop)
  int busy = 0;                       // opens not answered yet and channels open on our side (mu)
  SteadyClock::time_point idleSince;  // (mu)

 private:
  Error onChannelOpen(ByteView msg);
  Error onGlobalRequest(ByteView msg);
  Error onGlobalReply(bool ok, ByteView rest);
  std::shared_ptr<ChannelCore> channel(uint32_t id);
  bool takeRun();
  bool keepaliveOn() const;
  void endByTimer(const std::function<void()>& hook, std::string_view text);
  // Appends one mailbox entry (mu held).
  void appendLocked(uint8_t kind, uint32_t id, uint64_t serial, uint64_t arg, ByteView head,
                    ByteView body);
  // Waits for room (sessions only), appends, wakes the loop.
  template <class Append>
  Error postWith(const Context& c, bool control, const std::atomic<bool>* abort, Append append);
};

}  // namespace orv::ssh::detail
