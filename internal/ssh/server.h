// The SSH server as the agent core sees it: a logged-in connection with the
// identity of its verified key, the channels the client opens, their
// requests and data, and global requests both ways. Packets stay inside the
// library.
//
// Threads: every connection runs on one thread of its own (start()) or on
// the caller's (serve()): that thread alone dispatches incoming messages and
// runs the connection's timers. Channel opens go to onChannelOpen on that
// thread, or wait for nextChannel; each session channel is served on a task
// of the caller's. Every call below may be made from any thread, except
// that code the connection's thread runs (onChannelOpen, a close callback,
// a Context's cancel callback it fires) must not write, send EOF or send a
// global request that wants a reply: those may wait for what only that
// thread does (the peer's window, another writer's turn, the reply). No call
// holds a lock while it waits on the network; waits are bounded by the
// Context given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ssh/keys.h"
#include "internal/ssh/transport.h"
#include "internal/sys/net.h"

namespace orv::ssh {

// What the key check knows of an allowed key beyond the key itself (its
// fingerprint and blob come from the verified PublicKey).
struct KeyGrant {
  std::string comment;  // the keys file's comment; may hold any bytes
};

// Decides whether a user key may log in from remote ("host:port"). Called for
// unsigned queries and again for the signed request; the login takes the
// grant of the call for the signed request. An error refuses the key; its
// text is the reason for the caller's log.
using KeyCheck = std::function<Result<KeyGrant>(std::string_view user, const PublicKey& key,
                                                std::string_view remote)>;

// One user authentication request and how it ended, for the caller's log.
struct AuthAttempt {
  std::string user;
  std::string method;       // "none", "publickey", "password", ...
  std::string algorithm;    // publickey: the signature algorithm named
  std::string fingerprint;  // publickey: of the offered key, when it parsed
  bool query = false;       // publickey without a signature
  Error err;                // empty: accepted (a query answered with PK_OK, or the login)
};
using AuthLog = std::function<void(const AuthAttempt&)>;

// A global request of the client. The handler's answer is sent when the
// request wants a reply; without a handler every request is refused. The
// handler runs on the connection's thread: it must not block.
struct GlobalRequest {
  std::string type;
  bool wantReply = false;
  Bytes payload;
};
using GlobalRequestHandler = std::function<bool(const GlobalRequest&)>;

class NewChannel;

struct ServerConfig {
  // transport.clock also runs the idle and keepalive timers below.
  TransportConfig transport;
  KeyCheck checkKey;                     // required: without it every key is refused
  AuthLog onAuth;                        // optional
  GlobalRequestHandler onGlobalRequest;  // optional
  // Failed authentication requests before DISCONNECT "too many authentication
  // failures". Every refused request counts, unsigned queries included; a
  // query answered with PK_OK does not, nor does the first "none" (clients
  // send it to learn the methods).
  int maxAuthTries = 6;
  // What we grant each channel: receive window and largest data packet.
  uint32_t channelWindow = 2 * 1024 * 1024;
  uint32_t channelMaxPacket = 32 * 1024;
  // Channel ids in use at once, half-closed ones (our CLOSE sent, the
  // peer's not yet seen) included; opens beyond get resource shortage.
  uint32_t maxChannels = 64;
  // Longest a peer may leave one of our messages unwritten (it does not
  // read) or a channel's window shut while we have data for it; then the
  // connection ends. Bounds every write whatever context the caller gives.
  Duration writeTimeout = std::chrono::seconds(60);

  // Runs on the connection's thread for each channel the client asks to
  // open, in order. It must not block: it answers at once (accept, reject)
  // or moves the NewChannel to another thread. Without it opens wait for
  // nextChannel.
  std::function<void(NewChannel)> onChannelOpen;
  // Once no channel has been open for this long (counted from the login,
  // and again from the moment the last open channel's CLOSE went out or was
  // decided by our side), the connection ends with DISCONNECT "idle
  // timeout". Zero: never. onIdle (optional) runs on the connection's
  // thread just before, for the caller's log.
  Duration idleTimeout{0};
  std::function<void()> onIdle;
  // Every keepaliveEvery the connection sends the global request
  // "keepalive@openssh.com" with want-reply; when no reply (success and
  // failure both count) came within keepaliveWait, it ends with DISCONNECT
  // "keepalive timeout". onKeepaliveLost (optional) runs on the
  // connection's thread just before. Zero: off.
  Duration keepaliveEvery{0};
  Duration keepaliveWait{0};
  std::function<void()> onKeepaliveLost;
};

// The identity of a logged-in connection: the key whose signature was
// verified and what the key check granted it on that request.
struct Identity {
  std::string user;
  PublicKey key;
  KeyGrant grant;
};

// The cause when no login succeeded: the client gave up (disconnected) during
// user authentication or used up its attempts. Compare with err.is(...).
const Error& errAuthFailed();  // "ssh: no authentication succeeded"
// The cause of reads, waits and writes on a channel or connection that ended.
const Error& errChannelClosed();     // "ssh: channel closed"
const Error& errConnectionClosed();  // "ssh: connection closed"
// Why a connection ended when the peer stopped taking our messages for the
// write timeout (wait() returns it, wrapped with the detail).
const Error& errPeerStalled();  // "ssh: peer stopped reading"

// CHANNEL_OPEN_FAILURE reason codes (RFC 4254 section 5.1).
enum OpenFailure : uint32_t {
  kOpenAdministrativelyProhibited = 1,
  kOpenConnectFailed = 2,
  kOpenUnknownChannelType = 3,
  kOpenResourceShortage = 4,
};

namespace detail {
struct ConnCore;
struct ChannelCore;
}  // namespace detail

// A request on a channel ("exec", "pty-req", "shell", "subsystem", "env", ...).
// Requests arrive in order; replies go out in the order of the requests, so
// an early reply to a later request waits for the earlier ones. A request
// that wants a reply and is dropped unanswered is answered with failure.
class ChannelRequest {
 public:
  ChannelRequest(ChannelRequest&&) noexcept;
  ChannelRequest& operator=(ChannelRequest&&) noexcept;
  ChannelRequest(const ChannelRequest&) = delete;
  ChannelRequest& operator=(const ChannelRequest&) = delete;
  ~ChannelRequest();

  const std::string& type() const { return type_; }
  bool wantReply() const { return wantReply_; }
  // The type-specific data after the want-reply flag.
  ByteView payload() const { return payload_; }

  // Sends CHANNEL_SUCCESS or CHANNEL_FAILURE when a reply is wanted and not
  // yet sent; otherwise does nothing.
  Error reply(bool ok);

 private:
  friend struct detail::ChannelCore;
  ChannelRequest() = default;
  std::shared_ptr<detail::ChannelCore> ch_;
  uint64_t seq_ = 0;
  std::string type_;
  bool wantReply_ = false;
  bool replied_ = false;
  Bytes payload_;
};

// The payload of "exec" (and "subsystem"): one string. nullopt when the
// payload is not exactly one string.
std::optional<std::string> parseStringPayload(ByteView payload);

// An open channel. Destroying the last handle closes it.
class Channel {
 public:
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  uint32_t id() const;  // ours
  const std::string& type() const;

  // The next request, in arrival order. errChannelClosed() once the peer
  // closed the channel or the connection ended and no request is left.
  Result<ChannelRequest> nextRequest(const Context& ctx);
  // From now on every request on this channel, and those not taken yet, is
  // answered with failure by the connection itself; nextRequest then sees
  // none. For a session whose command runs: nothing else may start on it.
  void refuseRequests();

  // Standard input: what is there, at least one byte; 0 after the peer's EOF.
  // A peer that closed without EOF cut its input off: once what came before
  // its CLOSE is read, an error. Our window is granted back as data is read.
  Result<size_t> read(std::span<uint8_t> buf, const Context& ctx);

  // Standard output and standard error (extended data type 1). Waits for the
  // peer's window and splits at its largest packet; returns when all of it
  // is queued for the connection (whose queue is bounded), as a socket's
  // send returns once the kernel has the bytes.
  Error write(ByteView data, const Context& ctx);
  Error writeStderr(ByteView data, const Context& ctx);

  // A request of ours without a reply wanted (e.g. "exit-status").
  Error sendRequest(std::string_view type, ByteView payload, const Context& ctx);
  Error sendExitStatus(uint32_t code, const Context& ctx);

  // EOF: no more data from us. Once.
  Error closeWrite(const Context& ctx);
  // Sends CLOSE once (when not yet sent), after everything sent on the
  // channel before it, and wakes every wait on the channel. Never waits.
  // The id is reused only after the peer's CLOSE arrived too.
  void close();

  // True once the peer sent EOF or CLOSE.
  bool peerEof() const;
  bool peerClosed() const;

  // fn runs once, when this channel stops sending: close(), the peer's CLOSE
  // or the connection's end, before our CLOSE is written; at once when that
  // already happened. It runs on the connection's thread, before the next
  // message of the peer is handled, so it must not block.
  void onClose(std::function<void()> fn);

 private:
  friend struct detail::ConnCore;
  explicit Channel(std::shared_ptr<detail::ChannelCore> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::ChannelCore> c_;
};

// A channel the client asked to open; answer it with accept or reject. One
// dropped unanswered is rejected (administratively prohibited).
class NewChannel {
 public:
  NewChannel(NewChannel&&) noexcept;
  NewChannel& operator=(NewChannel&&) noexcept;
  NewChannel(const NewChannel&) = delete;
  NewChannel& operator=(const NewChannel&) = delete;
  ~NewChannel();

  const std::string& type() const { return type_; }
  ByteView extraData() const { return extra_; }

  // Sends CHANNEL_OPEN_CONFIRMATION. Fails when the connection has ended or
  // the channel table is full (then the open is refused with resource shortage).
  Result<std::shared_ptr<Channel>> accept();
  // Sends CHANNEL_OPEN_FAILURE with the reason code and its text.
  Error reject(uint32_t reason, std::string_view text);

 private:
  friend struct detail::ConnCore;
  NewChannel() = default;
  std::shared_ptr<detail::ConnCore> conn_;
  bool answered_ = true;
  std::string type_;
  uint32_t peerId_ = 0, peerWindow_ = 0, peerMaxPacket_ = 0;
  Bytes extra_;
};

// The reply to one of our global requests.
struct GlobalReply {
  bool ok = false;  // REQUEST_SUCCESS
  Bytes payload;
};

class ServerConn {
 public:
  // Transport handshake and user authentication over an accepted or dialled
  // socket; ctx (its deadline) bounds both. The connection does not run yet:
  // start() or serve() runs it.
  static Result<std::unique_ptr<ServerConn>> login(sys::Socket sock, const ServerConfig& cfg,
                                                   const Context& ctx);
  // User authentication over a transport after its handshake (tests use a
  // fake transport).
  static Result<std::unique_ptr<ServerConn>> login(std::unique_ptr<Transport> t,
                                                   const ServerConfig& cfg, const Context& ctx);
  // login, then start().
  static Result<std::unique_ptr<ServerConn>> handshake(sys::Socket sock, const ServerConfig& cfg,
                                                       const Context& ctx);
  static Result<std::unique_ptr<ServerConn>> handshake(std::unique_ptr<Transport> t,
                                                       const ServerConfig& cfg, const Context& ctx);

  // Runs the connection on a thread of its own. Once, and not beside serve().
  void start();
  // Runs the connection on the calling thread until it ends; returns why
  // (what wait() returns). Once, and not beside start().
  Error serve();

  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;
  // Closes the connection and waits for its thread (start()).
  ~ServerConn();

  const Identity& identity() const;
  std::string remoteAddr() const;
  const std::string& clientVersion() const;
  const Negotiated& negotiated() const;
  uint64_t kexCount() const;

  // The next channel the client asks to open, in order. An error wrapping
  // errConnectionClosed() once the connection ended (or ctx's error).
  Result<NewChannel> nextChannel(const Context& ctx);

  // Sends a global request of ours. With wantReply it waits for the reply
  // (success or failure: either shows the peer is alive); replies are matched
  // in the order the requests were sent.
  Result<GlobalReply> sendGlobalRequest(std::string_view type, bool wantReply, ByteView payload,
                                        const Context& ctx);

  // Ends the connection: DISCONNECT (by application) with the text, then the
  // socket is shut; every wait on it and its channels ends. Safe to repeat.
  void close(std::string_view text = "");
  // The same with a reason code of RFC 4250 section 4.2.2 (kDisconnect...).
  void close(uint32_t reason, std::string_view text);
  // Waits until the connection has ended; returns why.
  Error wait();
  // Done when the connection has ended (peer gone, close, fault).
  bool closed() const;
  // A context cancelled when the connection ends: pass it to session work.
  Context context() const;

 private:
  explicit ServerConn(std::shared_ptr<detail::ConnCore> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::ConnCore> c_;
};

}  // namespace orv::ssh
