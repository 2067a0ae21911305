// A small SSH server on our library for the integration tests and the
// benchmark; not a product command.
//
//   ssh_testserver --port N [--listen ADDR] [--host-key FILE] [--authorized FILE]
//                  [--text TEXT] [--rekey-bytes N] [--login-timeout MS]
//
// Prints "listening HOST:PORT" on standard output once it accepts. The
// authorized file holds "type base64 comment" lines and is read at every
// login. Exec commands:
//   cat          echoes standard input to standard output
//   discard      reads standard input to its end, answers nothing
//   whoami       the login's fingerprint and comment
//   big N        N bytes of output
//   exit N       "failing" on standard error and exit status N
//   ping         sends a keepalive global request, answers "alive ok=0|1"
//   anything else: the fixed text and a line feed
// Every exec ends with an exit status (0 unless told), EOF and CLOSE. Other
// channel requests are refused; channels other than "session" too.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/ssh/keys.h"
#include "internal/ssh/server.h"
#include "internal/sys/memory.h"
#include "internal/sys/net.h"

using namespace orv;

namespace {

struct Options {
  std::string listen = "127.0.0.1";
  std::string port = "0";
  std::string hostKeyFile;
  std::string authorizedFile;
  std::string text = "hello from orvik";
  uint64_t rekeyBytes = 0;
  int loginTimeoutMs = 10000;
};

std::mutex logMu;
void logLine(const std::string& s) {
  std::lock_guard lk(logMu);
  std::cerr << s << "\n" << std::flush;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Result<ssh::KeyGrant> checkKey(const Options& o, const ssh::PublicKey& key) {
  auto text = readFile(o.authorizedFile);
  if (!text) return fail(text.error());
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto k = ssh::parseAuthorizedKeyData(line);
    if (k && k->key == key) return ssh::KeyGrant{k->comment};
  }
  return fail("key not authorized");
}

void runCommand(ssh::Channel& ch, const std::string& cmd, const ssh::Identity& id,
                const Context& ctx) {
  uint32_t status = 0;
  // Reads of 256 KiB: a coalesced turn of input goes straight into buf.
  // big writes 64 KiB at a time: larger writes measured slower (more of
  // each run falls out of the cache before it is framed).
  // Left unwritten until used (a fresh mapping at this size): a session that
  // waits for input costs no resident memory for it.
  constexpr size_t kReadBytes = 256 * 1024;
  constexpr size_t kWriteBytes = 64 * 1024;
  std::unique_ptr<uint8_t[]> mem(new uint8_t[kReadBytes]);
  std::span<uint8_t> buf(mem.get(), kReadBytes);
  if (cmd == "cat" || cmd == "discard") {
    for (;;) {
      auto n = ch.read(buf, ctx);
      if (!n || *n == 0) break;
      if (cmd == "cat" && ch.write(ByteView(buf.first(*n)), ctx)) break;
    }
  } else if (cmd == "whoami") {
    (void)ch.write(asBytes(id.key.fingerprint() + " " + id.grant.comment + "\n"), ctx);
  } else if (cmd.rfind("big ", 0) == 0) {
    size_t left = std::stoull(cmd.substr(4));
    std::fill_n(buf.begin(), kWriteBytes, 'b');
    while (left > 0) {
      size_t n = std::min(left, kWriteBytes);
      if (ch.write(ByteView(buf.first(n)), ctx)) break;
      left -= n;
    }
  } else if (cmd.rfind("exit ", 0) == 0) {
    status = uint32_t(std::stoul(cmd.substr(5)));
    (void)ch.writeStderr(asBytes("failing\n"), ctx);
  }
  (void)ch.sendExitStatus(status, ctx);
  (void)ch.closeWrite(ctx);
  ch.close();
}

void runSession(std::shared_ptr<ssh::Channel> ch, ssh::ServerConn* conn, Context ctx,
                std::string text) {
  const ssh::Identity& id = conn->identity();
  for (;;) {
    auto req = ch->nextRequest(ctx);
    if (!req) return;
    if (req->type() != "exec") {
      (void)req->reply(false);
      continue;
    }
    auto cmd = ssh::parseStringPayload(req->payload());
    if (!cmd) {
      (void)req->reply(false);
      continue;
    }
    (void)req->reply(true);
    if (*cmd == "ping") {
      auto r = conn->sendGlobalRequest("keepalive@openssh.com", true, {},
                                       ctx.withTimeout(std::chrono::seconds(10)));
      std::string ans =
          r ? std::string("alive ok=") + (r->ok ? "1" : "0") : "no reply: " + r.error().text();
      (void)ch->write(asBytes(ans + "\n"), ctx);
      (void)ch->sendExitStatus(r ? 0 : 1, ctx);
      (void)ch->closeWrite(ctx);
      ch->close();
    } else if (*cmd == "cat" || *cmd == "discard" || *cmd == "whoami" ||
               cmd->rfind("big ", 0) == 0 || cmd->rfind("exit ", 0) == 0)
      runCommand(*ch, *cmd, id, ctx);
    else {
      (void)ch->write(asBytes(text + "\n"), ctx);
      (void)ch->sendExitStatus(0, ctx);
      (void)ch->closeWrite(ctx);
      ch->close();
    }
    return;
  }
}

void serveConn(sys::Socket sock, const Options& o, const ssh::PrivateKey& hostKey) {
  std::string remote = sock.remoteAddr();
  ssh::ServerConfig cfg;
  cfg.transport.hostKey = hostKey;
  cfg.transport.rekeyBytes = o.rekeyBytes;
  cfg.checkKey = [&o](std::string_view, const ssh::PublicKey& k, std::string_view) {
    return checkKey(o, k);
  };
  cfg.onAuth = [remote](const ssh::AuthAttempt& a) {
    logLine("auth remote=" + remote + " method=" + a.method + " query=" + (a.query ? "1" : "0") +
            " fp=" + a.fingerprint + " err=" + quote(a.err.text()));
  };
  Context login = Context::background().withTimeout(std::chrono::milliseconds(o.loginTimeoutMs));
  auto conn = ssh::ServerConn::handshake(std::move(sock), cfg, login);
  if (!conn) {
    logLine("handshake failed remote=" + remote + " err=" + quote(conn.error().text()) +
            (conn.error().is(ssh::errAuthFailed()) ? " auth=1" : ""));
    return;
  }
  auto& c = **conn;
  const auto& n = c.negotiated();
  logLine("login remote=" + remote + " fp=" + c.identity().key.fingerprint() + " kex=" + n.kex +
          " cipher=" + n.cipherIn + " mac=" + n.macIn + " strict=" + (n.strictKex ? "1" : "0"));
  std::vector<std::jthread> sessions;
  for (;;) {
    auto nc = c.nextChannel(Context::background());
    if (!nc) break;
    if (nc->type() != "session") {
      (void)nc->reject(ssh::kOpenUnknownChannelType, "only session channels");
      continue;
    }
    auto ch = nc->accept();
    if (!ch) continue;
    sessions.emplace_back(runSession, *ch, &c, c.context(), o.text);
  }
  sessions.clear();
  logLine("disconnected remote=" + remote + " kex_count=" + std::to_string(c.kexCount()) +
          " err=" + quote(c.wait().text()));
}

int usage() {
  std::cerr
      << "usage: ssh_testserver --port N [--listen ADDR] [--host-key FILE] [--authorized FILE]"
         " [--text TEXT] [--rekey-bytes N] [--login-timeout MS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The agent's heap settings, so that its memory figures compare.
  orv::sys::limitHeapGrowth();
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--port")
      o.port = v;
    else if (a == "--listen")
      o.listen = v;
    else if (a == "--host-key")
      o.hostKeyFile = v;
    else if (a == "--authorized")
      o.authorizedFile = v;
    else if (a == "--text")
      o.text = v;
    else if (a == "--rekey-bytes")
      o.rekeyBytes = std::stoull(v);
    else if (a == "--login-timeout")
      o.loginTimeoutMs = std::stoi(v);
    else
      return usage();
  }
  cryptoInit();
  ssh::PrivateKey hostKey;
  if (!o.hostKeyFile.empty()) {
    auto text = readFile(o.hostKeyFile);
    auto k = text ? ssh::PrivateKey::parse(asBytes(*text)) : fail(text.error());
    if (!k) {
      std::cerr << "host key: " << k.error().text() << "\n";
      return 1;
    }
    hostKey = *k;
  } else {
    auto k = ssh::PrivateKey::generateEd25519("ssh_testserver");
    if (!k) {
      std::cerr << "host key: " << k.error().text() << "\n";
      return 1;
    }
    hostKey = *k;
  }
  std::string addr =
      (o.listen.find(':') != std::string::npos ? "[" + o.listen + "]" : o.listen) + ":" + o.port;
  auto ln = sys::Listener::listen(addr);
  if (!ln) {
    std::cerr << "listen: " << ln.error().text() << "\n";
    return 1;
  }
  std::cout << "listening " << ln->addr() << "\n" << std::flush;
  for (;;) {
    auto s = ln->accept(Context::background());
    if (!s) {
      if (sys::Listener::temporary(s.error())) continue;
      std::cerr << "accept: " << s.error().text() << "\n";
      return 1;
    }
    std::thread(serveConn, std::move(*s), std::cref(o), std::cref(hostKey)).detach();
  }
}
