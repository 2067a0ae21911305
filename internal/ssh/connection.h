// The connection layer of a logged-in connection: its reader thread
// dispatches every message (channels, global requests both ways, unknown
// numbers), the channel table and the queue of channel opens.
//
// Who owns what: the reader thread alone reads packets, runs every key
// exchange and feeds the channels; it never waits on a session. Each
// channel's state sits behind the channel's own mutex, held by no wait: a
// session task waits on the channel's condition variable for the data, window
// or request the reader hands it, and is woken once per hand-over. Whatever
// any thread writes goes through the transport, which puts one packet at a
// time on the wire and holds writers back while our key exchange runs (the
// reader's own replies are queued then instead). Requests a running command
// no longer takes are refused by the reader itself, and a channel's CLOSE
// follows every other message of it (channel.h's send slots).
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

namespace orv::ssh::detail {

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  ConnCore(std::unique_ptr<Transport> t, const ServerConfig& cfg, Identity id);

  // Starts the reader thread.
  void start();
  void readerLoop();
  // One message; an error ends the connection (after DISCONNECT).
  Error dispatch(ByteView msg);

  // Writes one message within ctx and the write timeout; a peer that takes
  // nothing for that long ends the connection.
  Error send(ByteView msg, const Context& ctx);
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
  bool ended = false;
  Error endErr;
  Error fault;  // a cause found by a writer, preferred over the reader's
  std::thread reader;

 private:
  Error onChannelOpen(ByteView msg);
  Error onGlobalRequest(ByteView msg);
  Error onGlobalReply(bool ok, ByteView rest);
  std::shared_ptr<ChannelCore> channel(uint32_t id);
  void end(Error why);
};

}  // namespace orv::ssh::detail
