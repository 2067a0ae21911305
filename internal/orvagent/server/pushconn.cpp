// The server's push connections: the retry loop per target, one attempt
// (dial, hello, "W", "S", SSH) and the keepalive on a dialled connection.
#include "internal/orvagent/push/push.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/orvagent/admission/peer.h"
#include "internal/orvagent/push/pushtarget.h"
#include "internal/orvagent/server/server_impl.h"

namespace orv::agent {

namespace {

constexpr const char* kPushFailed = "orvik-agent: push connection failed";
constexpr const char* kNotAccepted =
    "node did not accept the connection (unknown token or node not ready)";
constexpr const char* kUnexpected = "node sent an unexpected answer";
constexpr const char* kLoginFailed = "SSH login of the node failed (is its key in keys?)";

template <class D>
Duration orDefault(Duration v, D def) {
  return v > Duration::zero() ? v : Duration(def);
}

// The result of one keepalive request, handed from its sending task.
struct KeepaliveResult {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;  // a reply (success or failure) arrived
};

}  // namespace

std::string ServerImpl::pushHello(const std::string& token) const {
  return pushHelloLine(token, cfg_.HostKey->publicKey().fingerprint());
}

Duration ServerImpl::pushJitter(Duration d) const {
  return cfg_.Push.random ? jitter(d, cfg_.Push.random()) : jitter(d);
}

Error ServerImpl::Push(const std::string& token, const std::string& addr) {
  if (!validPushToken(token) || addr.empty()) return errInvalidPushTarget();
  // Close waits for this loop as for the server's own tasks.
  if (closed_ || !tasks_.enter()) return errServerClosed();
  struct Leave {
    TaskGroup& g;
    ~Leave() { g.leave(); }
  } leave{tasks_};
  // A push-only agent has no listener whose Serve would start the sweep.
  startSweep();

  Duration delay = cfg_.PushRetryMin;
  std::string last;  // the failure text last logged as a warning
  for (;;) {
    auto [outcome, err] = pushOnce(token, addr);
    if (err) {
      // A lasting failure is told once; every repeat goes to the debug log.
      if (err.text() != last) {
        log_.warn(kPushFailed, {{"node", addr}, {"err", err}});
        last = err.text();
      } else {
        log_.debug(kPushFailed, {{"node", addr}, {"err", err}});
      }
    } else {
      last.clear();
    }
    Duration next;
    if (outcome == PushOutcome::NotAccepted) {
      next = std::min<Duration>(cfg_.PushRetryMax, delay * 2);
    } else {
      delay = cfg_.PushRetryMin;
      next = delay;
    }
    if (closed_ || clock_->sleep(pushJitter(delay), done_) || closed_) return errServerClosed();
    delay = next;
  }
}

std::pair<PushOutcome, Error> ServerImpl::pushOnce(const std::string& token,
                                                   const std::string& addr) {
  const PushTuning& pt = cfg_.Push;
  // Cancelled on every exit, and early when the server closes (which also
  // ends a dial in progress).
  Context attempt = Context::background().withCancel();
  struct CancelOnExit {
    Context c;
    ~CancelOnExit() { c.cancel(); }
  } cancelOnExit{attempt};
  auto watch = done_.onCancel([attempt] { attempt.cancel(); });
  auto quiet = [this](PushOutcome o, Error e) -> std::pair<PushOutcome, Error> {
    // Errors caused by our own closing are no news for the log.
    if (closed_) return {o, Error()};
    return {o, std::move(e)};
  };

  auto at = [&pt](PushStep s) {
    if (pt.reached) pt.reached(s);
  };
  at(PushStep::Dial);
  auto dialed = sys::dial(addr, attempt.withTimeout(orDefault(pt.dialTimeout, kPushDialTimeout)));
  if (!dialed) return quiet(PushOutcome::NotAccepted, dialed.error());
  sys::Socket sock = std::move(*dialed);
  (void)sock.setKeepAlive(kPushTcpKeepAliveSeconds);

  auto tc = std::make_shared<TrackedConn>();
  tc->ctx = attempt.withCancel();
  if (!track(tc, true)) {
    sock.close();
    return {PushOutcome::NotAccepted, Error()};
  }
  struct Untrack {
    ServerImpl* s;
    std::shared_ptr<TrackedConn> tc;
    ~Untrack() { s->track(tc, false); }
  } untrack{this, tc};
  std::string remote = sock.remoteAddr();

  Context hello = tc->ctx.withTimeout(orDefault(pt.helloTimeout, kPushHelloTimeout));
  if (Error e = sock.writeAll(asBytes(pushHello(token)), hello))
    return quiet(PushOutcome::NotAccepted, e.wrap("send hello"));
  // One byte at a time: whatever the node sends after "S" belongs to SSH.
  uint8_t b = 0;
  at(PushStep::FirstByte);
  auto r = sock.read(std::span<uint8_t>(&b, 1), hello);
  if (!r || *r == 0) return quiet(PushOutcome::NotAccepted, Error::make(kNotAccepted));
  if (b != 'W') return quiet(PushOutcome::NotAccepted, Error::make(kUnexpected));

  Context wait = tc->ctx.withTimeout(orDefault(pt.startTimeout, kPushStartTimeout));
  at(PushStep::Start);
  r = sock.read(std::span<uint8_t>(&b, 1), wait);
  if (!r || *r == 0) return {PushOutcome::Accepted, Error()};
  if (b != 'S') return quiet(PushOutcome::NotAccepted, Error::make(kUnexpected));

  // No admission guards: the agent chose this peer itself.
  at(PushStep::Handshake);
  if (handleConn(std::move(sock), tc, peerOf(remote), nullptr, true, Duration::zero()))
    return {PushOutcome::Session, Error()};
  return quiet(PushOutcome::NotAccepted, Error::make(kLoginFailed));
}

void ServerImpl::pushKeepalive(const Context& tok, const std::shared_ptr<ssh::ServerConn>& conn) {
  Duration every = orDefault(cfg_.Push.keepaliveEvery, kPushKeepaliveEvery);
  Duration wait = std::min<Duration>(every, kPushKeepaliveWaitMax);
  while (!tok.sleepFor(every)) {
    // The request goes out on a task of its own: a node that stopped reading
    // can hold the write itself, not only the reply.
    auto res = std::make_shared<KeepaliveResult>();
    std::thread sender;
    try {
      sender = std::thread([res, conn, tok] {
        auto r = conn->sendGlobalRequest("keepalive@openssh.com", true, {}, tok);
        std::lock_guard lk(res->mu);
        res->done = true;
        res->ok = r.has_value();
        res->cv.notify_all();
      });
    } catch (const std::system_error&) {
      continue;  // no thread this time; the next round tries again
    }
    auto wake = tok.onCancel([res] {
      std::lock_guard lk(res->mu);
      res->cv.notify_all();
    });
    bool answered;
    {
      std::unique_lock lk(res->mu);
      res->cv.wait_for(lk, wait, [&] { return res->done || tok.done(); });
      answered = res->done && res->ok;
    }
    if (answered) {
      sender.join();
      continue;
    }
    // Cancelled, or the connection ended by itself: nothing to tell. The
    // sender's wait ends with the token or the connection.
    if (tok.done() || conn->closed()) {
      sender.join();
      return;
    }
    log_.info("orvik-agent: push connection lost (no keepalive answer)",
              {{"remote", conn->remoteAddr()}});
    // Closing ends the sender's write or wait too.
    conn->close();
    sender.join();
    return;
  }
}

}  // namespace orv::agent
