// A minimal SSH server over our transport for the integration tests: one
// connection, the handshake with a fresh Ed25519 host key, then a few
// messages answered so that real clients have something to talk to. The
// client counts as logged in after the handshake unless --no-login 1.
// Output lines (stdout) tell the test what happened.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "internal/base/context.h"
#include "internal/ssh/keys.h"
#include "internal/ssh/transport.h"
#include "internal/ssh/wire.h"
#include "internal/sys/net.h"

using namespace orv;

namespace {

void say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: transport_peer [--kex L] [--ciphers L] [--macs L] [--rekey-bytes N]\n"
               "                      [--max-packet N] [--timeout-ms N] [--hostkey FILE]\n"
               "                      [--no-login 1]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ssh::TransportConfig cfg;
  long timeoutMs = 10000;
  std::string hostKeyFile;
  bool login = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--kex")
      cfg.kex = ssh::splitNames(v);
    else if (a == "--ciphers")
      cfg.ciphers = ssh::splitNames(v);
    else if (a == "--macs")
      cfg.macs = ssh::splitNames(v);
    else if (a == "--rekey-bytes")
      cfg.rekeyBytes = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--max-packet")
      cfg.maxPacket = uint32_t(std::strtoul(v.c_str(), nullptr, 10));
    else if (a == "--timeout-ms")
      timeoutMs = std::strtol(v.c_str(), nullptr, 10);
    else if (a == "--hostkey")
      hostKeyFile = v;
    else if (a == "--no-login")
      login = v != "1";
    else
      return usage();
  }
  Result<ssh::PrivateKey> key = fail("no key");
  if (hostKeyFile.empty()) {
    key = ssh::PrivateKey::generateEd25519("transport-peer");
  } else {
    std::ifstream f(hostKeyFile, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    key = ssh::PrivateKey::parse(asBytes(text));
  }
  if (!key) {
    say("host key failed: " + key.error().text());
    return 1;
  }
  cfg.hostKey = std::move(*key);

  auto ln = sys::Listener::listen("127.0.0.1:0");
  if (!ln) {
    say("listen failed: " + ln.error().text());
    return 1;
  }
  std::string addr = ln->addr();
  say("listening " + addr.substr(addr.rfind(':') + 1));

  Context life = Context::background().withTimeout(std::chrono::seconds(60));
  auto sock = ln->accept(life);
  if (!sock) {
    say("accept failed: " + sock.error().text());
    return 1;
  }
  Context hs = life.withTimeout(std::chrono::milliseconds(timeoutMs));
  auto tr = ssh::Transport::serverHandshake(std::move(*sock), cfg, hs);
  if (!tr) {
    say("handshake failed: " + tr.error().text());
    return 1;
  }
  const auto& n = (*tr)->negotiated();
  say("handshake ok kex=" + n.kex + " hostkey=" + n.hostKey + " cipher_in=" + n.cipherIn +
      " cipher_out=" + n.cipherOut + " mac_in=" + n.macIn + " mac_out=" + n.macOut +
      " strict=" + (n.strictKex ? "1" : "0") + " extinfo=" + (n.extInfo ? "1" : "0") +
      " client=" + (*tr)->clientVersion());
  if (login) (*tr)->loggedIn();

  for (;;) {
    auto m = (*tr)->readMessage(life);
    if (!m) {
      say("closed kexcount=" + std::to_string((*tr)->kexCount()) + ": " + m.error().text());
      return 0;
    }
    ssh::Reader r(*m);
    uint8_t type = 0;
    (void)r.u8(type);
    Error err;
    if (type == 5) {  // SERVICE_REQUEST
      std::string name;
      (void)r.text(name);
      say("service " + name);
      err = (*tr)->writeMessage(ssh::Writer().u8(6).string(name).bytes(), life);
    } else if (type == 50) {  // USERAUTH_REQUEST: no login here
      err = (*tr)->writeMessage(ssh::Writer().u8(51).nameList({"publickey"}).boolean(false).bytes(),
                                life);
    } else if (type == 80) {  // GLOBAL_REQUEST: answers with the key exchange count
      std::string name;
      bool want = false;
      (void)(r.text(name) && r.boolean(want));
      say("global " + name + " kexcount=" + std::to_string((*tr)->kexCount()));
      if (want)
        err = (*tr)->writeMessage(ssh::Writer().u8(81).u32(uint32_t((*tr)->kexCount())).bytes(),
                                  life);
    } else {
      say("unimplemented " + std::to_string(type));
      err = (*tr)->sendUnimplemented(life);
    }
    if (err) {
      say("write failed: " + err.text());
      return 0;
    }
  }
}
