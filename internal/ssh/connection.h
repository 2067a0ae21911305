// The connection layer of a logged-in connection: its loop, the channel
// table and the queue of channel opens.
//
// The loop (run(), on the connection's own thread or the caller's) is the
// one reader: it waits on the transport for input, its waker and its next
// timer (idle, keepalive) at once, so timers and wake-ups never wait behind
// a half-read packet; it takes every packet already read ahead in one go,
// dispatches it (channels, global requests both ways, unknown numbers), runs
// the key exchanges inside the transport and never waits on a session.
// Opens go to the open handler on the loop, or to the nextChannel queue.
// Each channel's state sits behind the channel's own mutex, held by no
// wait: a session task waits on the channel's condition variable for the
// data, window or request the loop hands it, and is woken when its input
// stops being empty, not per packet. What a session writes goes out through
// the transport from its own thread, a run of data packets in one write; the
// transport puts one run at a time on the wire and holds writers back while
// our key exchange runs (the loop's own replies are queued then instead).
// Requests a running command no longer takes are refused by the loop
// itself, and a channel's CLOSE follows every other message of it
// (channel.h's send slots). Sessions that close a channel wake the loop
// (the idle time starts again) through the waker.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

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

  // Writes one message within ctx and the write timeout; a peer that takes
  // nothing for that long ends the connection.
  Error send(ByteView msg, const Context& ctx);
  // A run of messages, in one network write where the transport can.
  Error send(std::span<const MessageParts> msgs, const Context& ctx);
  // The peer let a write or a window wait run out: the connection ends.
  void stalled(std::string what);

  // Channel opens.
  Result<NewChannel> nextChannel(const Context& ctx);
  Result<std::shared_ptr<Channel>> accept(NewChannel& nc);
  Error reject(uint32_t peerId, uint32_t reason, std::string_view text);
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
  struct GlobalWait {
    Bytes msg;
    bool wantReply = false;
    bool sent = false, done = false;
    Error err;
    GlobalReply reply;
  };
  std::deque<std::shared_ptr<GlobalWait>> globalOut;      // not sent yet
  std::deque<std::shared_ptr<GlobalWait>> globalPending;  // sent, reply awaited
  bool globalSending = false;
  // Keepalive: the loop thread only (the reply's flags under mu).
  SteadyClock::time_point keepaliveAt;
  SteadyClock::time_point keepaliveSent;
  std::shared_ptr<GlobalWait> keepaliveWait;
  bool ended = false;
  Error endErr;
  Error fault;  // a cause found by a writer, preferred over the reader's
  std::thread reader;
  bool running = false;  // start() or serve() was called

  // The loop's timers (transport.clock).
  std::shared_ptr<sys::Clock> clock;
  bool realClock = true;
  sys::Waker waker;
  bool loopWoken = false;             // a wake-up is on its way (mu)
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
  // Sends what globalOut holds, unless another thread does already.
  void sendGlobals(std::unique_lock<std::mutex>& lk);
};

}  // namespace orv::ssh::detail
