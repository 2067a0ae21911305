/*
 * Drives runUserAuth() end to end over a fake transport. Each test queues the client's messages up
 * front, may hang up after them, and then runs the server in the same thread. Results are read
 * from the returned identity or error, the messages the server wrote, the disconnect reason and
 * the attempts reported to onAuth. Helper functions build the raw requests, with parameters for
 * the parts a test wants to get wrong. As nothing answers the server while it runs, the order of
 * the queued messages is the whole script.
 */
#include "internal/ssh/userauth.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "internal/ssh/fake/fake_transport.h"
#include "internal/ssh/wire.h"

namespace orv::ssh {
namespace {

using fake::FakeTransport;
using fake::Wire;

Bytes serviceRequest(std::string_view name = "ssh-userauth") {
  Writer w;
  w.u8(kMsgServiceRequest).string(name);
  return w.take();
}

Bytes noneRequest(std::string_view user = "node") {
  Writer w;
  w.u8(kMsgUserauthRequest).string(user).string("ssh-connection").string("none");
  return w.take();
}

// The server refuses this method by its name and does not parse the fields after it; the request
// counts towards the limit.
Bytes passwordRequest() {
  Writer w;
  w.u8(kMsgUserauthRequest)
      .string("node")
      .string("ssh-connection")
      .string("password")
      .boolean(false)
      .string("x");
  return w.take();
}

Bytes queryRequest(const PublicKey& k, std::string_view alg = "ssh-ed25519") {
  Writer w;
  w.u8(kMsgUserauthRequest)
      .string("node")
      .string("ssh-connection")
      .string("publickey")
      .boolean(false)
      .string(alg)
      .string(k.blob());
  return w.take();
}

// A signed request for key `k`, signed by `signer` (the same key for a good one).
Bytes signedRequest(const PublicKey& k, const PrivateKey& signer, ByteView sid,
                    std::string_view user = "node") {
  // Built with the server's own function, so these tests show that signing and verifying agree,
  // not that the layout matches another implementation.
  Bytes data = userauthSignedData(sid, user, "ssh-connection", "ssh-ed25519", k.blob());
  auto sig = signer.sign("ssh-ed25519", data);
  EXPECT_TRUE(sig.has_value());
  Writer w;
  w.u8(kMsgUserauthRequest)
      .string(user)
      .string("ssh-connection")
      .string("publickey")
      .boolean(true)
      .string("ssh-ed25519")
      .string(k.blob())
      .string(*sig);
  return w.take();
}

PrivateKey newKey() {
  auto k = PrivateKey::generateEd25519("test");
  EXPECT_TRUE(k.has_value());
  return *k;
}

// One scripted connection with callbacks that record what the server asks and reports. The
// callbacks capture this, so a Harness must stay where it was built and not be copied or moved.
// wire is declared before t because t is initialised from it.
struct Harness {
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  FakeTransport t{wire};
  ServerConfig cfg;
  std::vector<AuthAttempt> log;
  std::map<std::string, std::string> allowed;  // fingerprint -> comment the check grants
  std::vector<std::string> remotes;            // what each check was told of the peer
  int checks = 0;

  Harness() {
    cfg.checkKey = [this](std::string_view, const PublicKey& k,
                          std::string_view remote) -> Result<KeyGrant> {
      ++checks;
      remotes.emplace_back(remote);
      auto it = allowed.find(k.fingerprint());
      // Presence in the map is what grants the key; an empty comment is still a grant.
      if (it != allowed.end()) return KeyGrant{it->second};
      return fail("unknown key");
    };
    cfg.onAuth = [this](const AuthAttempt& a) { log.push_back(a); };
  }
  void allow(const PrivateKey& k, std::string comment = "") {
    allowed[k.publicKey().fingerprint()] = std::move(comment);
  }

  // The default deadline keeps a script that runs out of messages from blocking the test forever.
  Result<Identity> run(Context ctx = Context::background().withTimeout(std::chrono::seconds(5))) {
    return runUserAuth(t, cfg, ctx);
  }
  // Types of every message the server wrote, in order.
  std::vector<uint8_t> sentTypes() {
    // Taking messages removes them from the wire, so a second call returns only what was written
    // since.
    std::vector<uint8_t> v;
    while (auto m = wire->take(std::chrono::milliseconds(0))) v.push_back((*m)[0]);
    return v;
  }
};

TEST(UserAuth, SignedLoginGivesIdentityOfVerifiedKey) {
  Harness h;
  PrivateKey a = newKey(), b = newKey();
  h.allow(a, "key a");
  h.allow(b, "key b");
  h.wire->push(serviceRequest());
  h.wire->push(noneRequest());
  // The client checks key a but logs in with key b: the identity is b.
  h.wire->push(queryRequest(a.publicKey()));
  h.wire->push(signedRequest(b.publicKey(), b, h.t.sessionId()));
  auto id = h.run();
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(id->key, b.publicKey());
  EXPECT_EQ(id->grant.comment, "key b");
  // Both checks, the query's and the login's, were told who asks.
  EXPECT_EQ(h.remotes, (std::vector<std::string>{"192.0.2.7:50000", "192.0.2.7:50000"}));
  EXPECT_EQ(id->user, "node");
  EXPECT_EQ(h.sentTypes(), (std::vector<uint8_t>{kMsgServiceAccept, kMsgUserauthFailure,
                                                 kMsgUserauthPkOk, kMsgUserauthSuccess}));
  // The entries are the "none", the query for a and the signed request for b, in that order; the
  // service request is not an attempt and is not logged.
  ASSERT_EQ(h.log.size(), 3u);
  EXPECT_TRUE(h.log[1].query);
  EXPECT_FALSE(h.log[1].err);
  EXPECT_FALSE(h.log[2].query);
  EXPECT_EQ(h.log[2].fingerprint, b.publicKey().fingerprint());
}

TEST(UserAuth, FailureListsPublickeyOnly) {
  Harness h;
  h.wire->push(serviceRequest());
  h.wire->push(noneRequest());
  h.wire->hangUp();
  (void)h.run();
  ASSERT_TRUE(h.wire->take());  // SERVICE_ACCEPT
  auto f = h.wire->take();
  ASSERT_TRUE(f);
  Reader r(*f);
  uint8_t type;
  std::vector<std::string> methods;
  // Starts as true so that the check below shows the flag was really read as false.
  bool partial = true;
  ASSERT_TRUE(r.u8(type) && r.nameList(methods) && r.boolean(partial) && r.finish());
  EXPECT_EQ(type, kMsgUserauthFailure);
  EXPECT_EQ(methods, std::vector<std::string>{"publickey"});
  EXPECT_FALSE(partial);
}

// A query that is accepted never logs in, and a signature that does not
// verify never does either, even for a key that was checked before.
TEST(UserAuth, CheckedKeyNeverBecomesIdentityWithoutItsSignature) {
  Harness h;
  PrivateKey a = newKey(), other = newKey();
  h.allow(a);
  h.wire->push(serviceRequest());
  h.wire->push(queryRequest(a.publicKey()));
  h.wire->push(signedRequest(a.publicKey(), other, h.t.sessionId()));      // wrong signer
  h.wire->push(signedRequest(other.publicKey(), other, h.t.sessionId()));  // not allowed
  h.wire->hangUp();
  auto id = h.run();
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().is(errAuthFailed()));
  EXPECT_EQ(h.sentTypes(), (std::vector<uint8_t>{kMsgServiceAccept, kMsgUserauthPkOk,
                                                 kMsgUserauthFailure, kMsgUserauthFailure}));
  ASSERT_EQ(h.log.size(), 3u);
  // Index 1 is the signature made by the wrong key, index 2 the key the check does not know. The
  // accepted query at index 0 gave neither of them any advantage.
  EXPECT_TRUE(h.log[1].err);
  EXPECT_TRUE(h.log[2].err);
}

TEST(UserAuth, SignatureOverAnotherSessionIsRefused) {
  Harness h;
  PrivateKey a = newKey();
  h.allow(a);
  h.wire->push(serviceRequest());
  // The key is allowed and the signature is valid for its own data; only the session id inside
  // that data differs from the transport's.
  h.wire->push(signedRequest(a.publicKey(), a, Bytes(32, 0x11)));
  h.wire->hangUp();
  EXPECT_FALSE(h.run().has_value());
  EXPECT_EQ(h.sentTypes(), (std::vector<uint8_t>{kMsgServiceAccept, kMsgUserauthFailure}));
}

TEST(UserAuth, AlgorithmMustFitKeyAndBeAccepted) {
  // The key is Ed25519 in each round, so a name is refused either because it is not accepted or
  // because it does not fit the key; the client gets the same reply for both.
  for (std::string alg : {"ssh-rsa", "rsa-sha2-256", "ecdsa-sha2-nistp256", "ssh-dss", ""}) {
    Harness h;
    PrivateKey a = newKey();
    h.allow(a);
    h.wire->push(serviceRequest());
    h.wire->push(queryRequest(a.publicKey(), alg));
    h.wire->hangUp();
    EXPECT_FALSE(h.run().has_value());
    EXPECT_EQ(h.sentTypes(), (std::vector<uint8_t>{kMsgServiceAccept, kMsgUserauthFailure})) << alg;
    EXPECT_EQ(h.checks, 0) << alg;  // refused before the key check is asked
  }
}

// Refused requests count, the first "none" and accepted queries do not; the
// sixth refusal ends the connection.
TEST(UserAuth, AttemptLimit) {
  // Each case adds up refusedQueries, passwords and one for extraNone; the sixth refusal ends the
  // connection. "second none counts" gives 2 + 3 + 1 = 6 and is cut off, while "four refusals and
  // a second none" gives 4 + 1 = 5 and can still log in. The limit is the default of ServerConfig,
  // as Harness does not set maxAuthTries.
  struct Case {
    const char* name;
    int refusedQueries;
    int passwords;
    bool extraNone;
    bool endsInLogin;  // a good signed request follows
    bool limitHit;
  };
  const Case cases[] = {
      {"five refusals then login", 5, 0, false, true, false},
      {"six refused queries", 6, 0, false, false, true},
      {"mixed methods", 3, 3, false, false, true},
      {"second none counts", 2, 3, true, false, true},
      {"four refusals and a second none", 4, 0, true, true, false},
  };
  for (const auto& c : cases) {
    Harness h;
    PrivateKey good = newKey(), bad = newKey();
    h.allow(good);
    h.wire->push(serviceRequest());
    h.wire->push(noneRequest());
    // Accepted queries are free: many of them do not use up the attempts.
    for (int i = 0; i < 10; ++i) h.wire->push(queryRequest(good.publicKey()));
    if (c.extraNone) h.wire->push(noneRequest());
    for (int i = 0; i < c.refusedQueries; ++i) h.wire->push(queryRequest(bad.publicKey()));
    for (int i = 0; i < c.passwords; ++i) h.wire->push(passwordRequest());
    if (c.endsInLogin) h.wire->push(signedRequest(good.publicKey(), good, h.t.sessionId()));
    h.wire->hangUp();
    auto id = h.run();
    EXPECT_EQ(id.has_value(), c.endsInLogin) << c.name;
    if (c.limitHit) {
      ASSERT_FALSE(id.has_value());
      EXPECT_TRUE(id.error().is(errAuthFailed())) << c.name;
      EXPECT_EQ(h.wire->disconnectReason, kDisconnectNoMoreAuthMethods) << c.name;
      EXPECT_EQ(h.wire->disconnectText, "too many authentication failures") << c.name;
    } else {
      EXPECT_FALSE(h.wire->disconnectReason.has_value()) << c.name;
    }
  }
}

// Each script ends with a message that must stop the login at once with the given disconnect
// reason. No hang-up is queued, so a fault that went unnoticed would show as an expired deadline
// without that reason.
TEST(UserAuth, ProtocolFaults) {
  struct Case {
    const char* name;
    std::vector<Bytes> msgs;
    uint32_t reason;
  };
  Writer open;
  open.u8(kMsgChannelOpen).string("session").u32(0).u32(1000).u32(1000);
  Writer shortPk;
  // Claims to be signed but stops before the algorithm, key blob and signature.
  shortPk.u8(kMsgUserauthRequest)
      .string("node")
      .string("ssh-connection")
      .string("publickey")
      .boolean(true);
  Writer otherService;
  otherService.u8(kMsgUserauthRequest).string("node").string("ssh-other").string("none");
  const Case cases[] = {
      {"wrong service", {serviceRequest("ssh-connection")}, kDisconnectServiceNotAvailable},
      {"auth before service request", {noneRequest()}, kDisconnectProtocolError},
      {"channel before login", {serviceRequest(), open.bytes()}, kDisconnectProtocolError},
      {"truncated publickey", {serviceRequest(), shortPk.bytes()}, kDisconnectProtocolError},
      {"service other than connection",
       {serviceRequest(), otherService.bytes()},
       kDisconnectServiceNotAvailable},
  };
  for (const auto& c : cases) {
    Harness h;
    for (auto& m : c.msgs) h.wire->push(m);
    auto id = h.run();
    ASSERT_FALSE(id.has_value()) << c.name;
    EXPECT_FALSE(id.error().is(errAuthFailed())) << c.name;
    EXPECT_EQ(h.wire->disconnectReason, c.reason) << c.name;
  }
}

TEST(UserAuth, UnknownMessageBeforeLoginGetsUnimplemented) {
  Harness h;
  PrivateKey a = newKey();
  h.allow(a);
  h.wire->push(serviceRequest());
  // The type byte alone is enough, since run() looks no further into a message it does not handle.
  // The login that follows shows that the loop went on.
  h.wire->push(Bytes{kMsgUserauthBanner});
  h.wire->push(signedRequest(a.publicKey(), a, h.t.sessionId()));
  EXPECT_TRUE(h.run().has_value());
  EXPECT_EQ(h.wire->unimplemented, 1u);
}

TEST(UserAuth, DeadlineIsNotAnAuthenticationFailure) {
  Harness h;
  h.wire->push(serviceRequest());
  h.wire->push(noneRequest());
  // No hang-up follows, so the server is waiting for a third message when the 50 ms run out.
  // gaveUp() then passes the deadline error on unchanged instead of wrapping it as
  // errAuthFailed().
  auto id = h.run(Context::background().withTimeout(std::chrono::milliseconds(50)));
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().is(errDeadlineExceeded()));
  EXPECT_FALSE(id.error().is(errAuthFailed()));
  EXPECT_TRUE(h.wire->closed);
}

}  // namespace
}  // namespace orv::ssh
