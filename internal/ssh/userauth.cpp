/*
 * Runs the server's half of an SSH login and returns the identity of the key that signed for it.
 * One Authenticator serves one connection: it accepts a service request first, then loops over
 * messages until a login succeeds or an error ends it. Refused attempts of any method meet in one
 * place that logs, counts and answers them, so they share one limit. The identity is filled in
 * only after a signature verifies, and on any error the transport is closed before the caller gets
 * the result.
 */
#include "internal/ssh/userauth.h"

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/ssh/wire.h"

namespace orv::ssh {

const Error& errAuthFailed() {
  static const Error e = Error::make("ssh: no authentication succeeded");
  return e;
}

Bytes userauthSignedData(ByteView sessionId, std::string_view user, std::string_view service,
                         std::string_view algorithm, ByteView blob) {
  // Field order and length prefixes must match what the client signed byte for byte. The session
  // id comes first and ties the signature to one connection; the boolean is fixed to true because
  // only signed requests are verified.
  Writer w;
  w.string(sessionId)
      .u8(kMsgUserauthRequest)
      .string(user)
      .string(service)
      .string("publickey")
      .boolean(true)
      .string(algorithm)
      .string(blob);
  return w.take();
}

namespace {

constexpr std::string_view kUserauthService = "ssh-userauth";
constexpr std::string_view kConnectionService = "ssh-connection";

Error protocolFault(Transport& t, std::string text) {
  t.disconnect(kDisconnectProtocolError, text);
  return Error::make("ssh: " + text);
}

Error sendFailure(Transport& t, const Context& ctx) {
  Writer w;
  w.u8(kMsgUserauthFailure).nameList({"publickey"}).boolean(false);
  return t.writeMessage(w.bytes(), ctx);
}

bool acceptedAlgorithm(std::string_view alg) {
  const auto& algs = acceptedSignatureAlgorithms();
  return std::find(algs.begin(), algs.end(), alg) != algs.end();
}

class Authenticator {
 public:
  Authenticator(Transport& t, const ServerConfig& cfg, const Context& ctx)
      : t_(t), cfg_(cfg), ctx_(ctx) {}

  Result<Identity> run() {
    if (Error e = serviceRequest()) return fail(e);
    for (;;) {
      auto m = t_.readMessage(ctx_);
      if (!m) return fail(gaveUp(m.error()));
      uint8_t type = (*m)[0];
      if (type != kMsgUserauthRequest) {
        if (type >= kMsgGlobalRequest)
          return fail(protocolFault(t_, "connection message before login"));
        if (Error e = t_.sendUnimplemented(ctx_)) return fail(e);
        continue;
      }
      auto done = request(*m);
      if (!done) return fail(done.error());
      if (*done) return std::move(*identity_);
    }
  }

 private:
  Error serviceRequest() {
    auto m = t_.readMessage(ctx_);
    // Returned as it is, without gaveUp(), so a client that leaves before asking for the service
    // is not reported as errAuthFailed().
    if (!m) return m.error();
    Reader r(*m);
    uint8_t type;
    std::string service;
    if (!r.u8(type) || type != kMsgServiceRequest || !r.text(service) || !r.finish())
      return protocolFault(t_, "expected a service request");
    if (service != kUserauthService) {
      t_.disconnect(kDisconnectServiceNotAvailable, "service not available");
      return Error::make("ssh: service not available: " + quote(service));
    }
    Writer w;
    w.u8(kMsgServiceAccept).string(kUserauthService);
    return t_.writeMessage(w.bytes(), ctx_);
  }

  // The client left while logging in: an authentication failure for the
  // caller, unless our own deadline ended it.
  Error gaveUp(const Error& cause) {
    if (ctx_.done()) return cause;
    return errAuthFailed().wrapAs(errAuthFailed().text() + ": " + cause.text());
  }

  // One USERAUTH_REQUEST; true when the login succeeded.
  Result<bool> request(ByteView msg) {
    Reader r(msg.subspan(1));
    AuthAttempt a;
    std::string service;
    if (!r.text(a.user) || !r.text(service) || !r.text(a.method))
      return fail(protocolFault(t_, "malformed authentication request"));
    if (service != kConnectionService) {
      t_.disconnect(kDisconnectServiceNotAvailable, "service not available");
      return fail(Error::make("ssh: service not available: " + quote(service)));
    }
    if (a.method == "publickey") return publickey(r, a);

    // The first "none" is how clients ask for the methods; it is free.
    bool counts = a.method != "none" || noneSeen_;
    // Set after counts is worked out, so the first "none" still finds it false and a second one
    // counts.
    if (a.method == "none") noneSeen_ = true;
    a.err = Error::make(a.method == "none" ? "no method given" : "method not offered");
    return refuse(a, counts);
  }

  Result<bool> publickey(Reader& r, AuthAttempt& a) {
    bool signedReq;
    ByteView blob, sig;
    // The signature is read only when the flag is set, so finish() also rejects a query that
    // carries one.
    if (!r.boolean(signedReq) || !r.text(a.algorithm) || !r.string(blob) ||
        (signedReq && !r.string(sig)) || !r.finish())
      return fail(protocolFault(t_, "malformed publickey request"));
    a.query = !signedReq;

    // Algorithm, key format and fit are checked before checkKey is called, so the callback sees
    // only keys that fit the algorithm the client named.
    if (!acceptedAlgorithm(a.algorithm)) {
      a.err = Error::make("signature algorithm not accepted: " + quote(a.algorithm));
      return refuse(a, true);
    }
    auto key = PublicKey::parseBlob(blob);
    if (!key) {
      a.err = key.error().wrap("public key");
      return refuse(a, true);
    }
    // Set before the remaining checks so that their refusals are logged with the fingerprint.
    a.fingerprint = key->fingerprint();
    if (!key->algorithmFits(a.algorithm)) {
      a.err = Error::make("algorithm " + quote(a.algorithm) + " does not fit key type " +
                          quote(key->type()));
      return refuse(a, true);
    }
    // Without a configured callback every key is refused.
    Result<KeyGrant> grant = cfg_.checkKey ? cfg_.checkKey(a.user, *key, t_.remoteAddr())
                                           : fail("no key check configured");
    if (!grant) {
      a.err = grant.error();
      return refuse(a, true);
    }

    if (a.query) {
      // Only an answer, never an identity: the login must come from a key
      // whose signature we verified below.
      Writer w;
      w.u8(kMsgUserauthPkOk).string(a.algorithm).string(blob);
      log(a);
      if (Error e = t_.writeMessage(w.bytes(), ctx_)) return fail(e);
      return false;
    }

    // Rebuilt from this connection's session id and this request's own fields, so a signature made
    // for another session, user or key does not verify.
    Bytes data = userauthSignedData(t_.sessionId(), a.user, kConnectionService, a.algorithm, blob);
    if (Error e = key->verify(a.algorithm, data, sig)) {
      a.err = e.wrap("signature");
      return refuse(a, true);
    }
    log(a);
    // Takes the key and grant of this request, not of an earlier query: a client may query one key
    // and log in with another.
    identity_ = Identity{a.user, std::move(*key), std::move(*grant)};
    Writer w;
    w.u8(kMsgUserauthSuccess);
    if (Error e = t_.writeMessage(w.bytes(), ctx_)) return fail(e);
    return true;
  }

  Result<bool> refuse(const AuthAttempt& a, bool counts) {
    log(a);
    // The counter moves only when counts is true. A limit of 6 answers five refusals with a
    // failure message and disconnects on the sixth; zero or a negative limit acts as 1.
    if (counts && ++failures_ >= std::max(1, cfg_.maxAuthTries)) {
      t_.disconnect(kDisconnectNoMoreAuthMethods, "too many authentication failures");
      return fail(
          errAuthFailed().wrapAs(errAuthFailed().text() + ": too many authentication failures"));
    }
    if (Error e = sendFailure(t_, ctx_)) return fail(e);
    return false;
  }

  void log(const AuthAttempt& a) {
    if (cfg_.onAuth) cfg_.onAuth(a);
  }

  Transport& t_;
  const ServerConfig& cfg_;
  const Context& ctx_;
  int failures_ = 0;
  bool noneSeen_ = false;
  std::optional<Identity> identity_;
};

}  // namespace

Result<Identity> runUserAuth(Transport& t, const ServerConfig& cfg, const Context& ctx) {
  auto id = Authenticator(t, cfg, ctx).run();
  // Covers the exits that sent no disconnect, such as a lost peer or an expired deadline.
  if (!id) t.close();
  return id;
}

}  // namespace orv::ssh
