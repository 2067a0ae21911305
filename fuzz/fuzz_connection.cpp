// The connection layer of a logged-in connection (and, without the built-in
// login, user authentication) fed with arbitrary messages. The input is a
// run of messages, each a 2-byte length and the payload; bit 0 of the first
// byte puts a valid login in front. A small application accepts every
// channel, answers requests, reads input and writes output while the
// messages arrive.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/ssh/server.h"
#include "internal/ssh/transport.h"
#include "internal/ssh/userauth.h"
#include "internal/ssh/wire.h"

namespace {

using namespace orv;
using namespace orv::ssh;
using namespace std::chrono_literals;

class MemTransport final : public Transport {
 public:
  explicit MemTransport(std::deque<Bytes> in) : in_(std::move(in)), sid_(32, 7) {}

  Result<Bytes> readMessage(const Context& ctx) override {
    std::unique_lock lk(mu_);
    if (in_.empty()) {
      // Give the application a moment with what came, then end the stream.
      cv_.wait_for(lk, 2ms, [&] { return closed_ || ctx.done(); });
      return fail("end of input");
    }
    if (closed_) return fail("closed");
    Bytes m = std::move(in_.front());
    in_.pop_front();
    return m;
  }
  Error writeMessage(ByteView payload, const Context&) override {
    std::lock_guard lk(mu_);
    if (closed_) return Error::make("closed");
    written_ += payload.size();
    return {};
  }
  Error sendUnimplemented(const Context& ctx) override {
    return writeMessage(Bytes{3, 0, 0, 0, 0}, ctx);
  }
  void disconnect(uint32_t, std::string_view) override { close(); }
  void close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  const Bytes& sessionId() const override { return sid_; }
  const std::string& clientVersion() const override { return version_; }
  const Negotiated& negotiated() const override { return neg_; }
  std::string remoteAddr() const override { return "192.0.2.1:2222"; }
  uint64_t kexCount() const override { return 1; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> in_;
  bool closed_ = false;
  size_t written_ = 0;
  Bytes sid_;
  std::string version_ = "SSH-2.0-fuzz";
  Negotiated neg_;
};

const PrivateKey& userKey() {
  static const PrivateKey k = [] {
    auto g = PrivateKey::generateEd25519("fuzz");
    return g ? *g : PrivateKey();
  }();
  return k;
}

std::deque<Bytes> login() {
  const PrivateKey& key = userKey();
  std::deque<Bytes> out;
  out.push_back(Writer().u8(5).string("ssh-userauth").take());
  Bytes sid(32, 7);
  Bytes blob = key.publicKey().blob();
  Bytes data = userauthSignedData(sid, "node", "ssh-connection", "ssh-ed25519", blob);
  auto sig = key.sign("ssh-ed25519", data);
  Writer w;
  w.u8(50)
      .string("node")
      .string("ssh-connection")
      .string("publickey")
      .boolean(true)
      .string("ssh-ed25519")
      .string(blob);
  w.string(sig ? *sig : Bytes{});
  out.push_back(w.take());
  return out;
}

void serveChannel(std::shared_ptr<Channel> ch, Context ctx) {
  std::thread requests([ch, ctx] {
    bool ok = false;
    for (;;) {
      auto r = ch->nextRequest(ctx);
      if (!r) return;
      (void)r->reply(ok = !ok);
    }
  });
  Bytes buf(4096);
  for (int i = 0; i < 64; ++i) {
    auto n = ch->read(buf, ctx);
    if (!n || *n == 0) break;
    if (ch->write(ByteView(buf).first(*n), ctx)) break;
  }
  (void)ch->writeStderr(toBytes("done\n"), ctx);
  (void)ch->sendExitStatus(0, ctx);
  (void)ch->closeWrite(ctx);
  ch->close();
  requests.join();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::deque<Bytes> msgs;
  if (data[0] & 1) msgs = login();
  for (size_t i = 1; i + 2 <= size;) {
    size_t n = size_t(data[i]) << 8 | data[i + 1];
    i += 2;
    n = std::min(n, size - i);
    if (n == 0) continue;  // the transport never hands out empty messages
    msgs.emplace_back(data + i, data + i + n);
    i += n;
  }

  ServerConfig cfg;
  cfg.maxChannels = 4;
  cfg.channelWindow = 4096;
  cfg.channelMaxPacket = 1024;
  cfg.maxAuthTries = 3;
  cfg.checkKey = [](std::string_view, const PublicKey& k, std::string_view) -> Result<KeyGrant> {
    if (!(k == userKey().publicKey())) return fail("unknown key");
    return KeyGrant{};
  };
  cfg.onGlobalRequest = [](const GlobalRequest& g) { return g.type == "keepalive@openssh.com"; };

  Context ctx = Context::background().withTimeout(5s);
  auto conn = ServerConn::handshake(std::make_unique<MemTransport>(std::move(msgs)), cfg, ctx);
  if (!conn) return 0;
  Context cc = (*conn)->context();
  std::vector<std::thread> sessions;
  for (;;) {
    auto nc = (*conn)->nextChannel(cc);
    if (!nc) break;
    if (nc->type() != "session") {
      (void)nc->reject(1, "only sessions");
      continue;
    }
    auto ch = nc->accept();
    if (!ch) continue;
    sessions.emplace_back(serveChannel, std::move(*ch), cc);
  }
  (void)(*conn)->sendGlobalRequest("keepalive@orvik", true, {},
                                   Context::background().withTimeout(10ms));
  (*conn)->close();
  (void)(*conn)->wait();
  for (auto& t : sessions) t.join();
  return 0;
}
