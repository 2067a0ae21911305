// orvik-release: the maintainer's tool for signed agent updates. It makes
// the release key pair and prints the signed header line for a program
// file, to be sent in front of it:
//   orvik-release sign release.key 0.1.14 orvik-agent.exe > header
//   cat header orvik-agent.exe | ssh -p 6465 node@host update
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/orvagent/update/releasesign.h"
#include "internal/orvagent/update/semver.h"
#include "internal/orvagent/update/updateheader.h"
#include "internal/orvproto/json.h"
#include "internal/ssh/keys.h"
#include "internal/sys/env.h"
#include "internal/sys/fs.h"

namespace {

using namespace orv;

constexpr const char* kUsage =
    "usage: orvik-release keygen DIR                    new key pair: DIR/release.key (secret)\n"
    "                                                   and DIR/release.pub\n"
    "       orvik-release pubkey KEYFILE                print the public key (ORVIK_RELEASE_KEYS)\n"
    "       orvik-release sign KEYFILE VERSION PROGRAM  print the signed update header line\n";

int failWith(const std::string& text) {
  std::fprintf(stderr, "orvik-release: %s\n", text.c_str());
  return 1;
}

Result<ssh::PrivateKey> loadKey(const std::string& path) {
  auto data = sys::readFile(path, 64 * 1024);
  if (!data) return fail(data.error());
  auto key = ssh::PrivateKey::parse(*data);
  secureWipe(data->data(), data->size());
  if (!key) return fail(key.error().wrap(path));
  if (key->publicKey().type() != "ssh-ed25519")
    return fail(path + ": not an ed25519 key (" + key->publicKey().type() + ")");
  return key;
}

int keygen(const std::string& dir) {
  const std::string priv = sys::joinPath(dir, "release.key");
  const std::string pub = sys::joinPath(dir, "release.pub");
  if (Error e = sys::mkdirAll(dir, 0700)) return failWith(e.text());
  auto st = sys::statNoFollow(priv);
  if (!st) return failWith(st.error().text());
  if (st->exists) return failWith(priv + " exists - not overwritten");
  auto key = ssh::PrivateKey::generateEd25519("orvik-agent release key");
  if (!key) return failWith(key.error().text());
  auto point = agent::releasePublicKey(*key);
  if (!point) return failWith(point.error().text());
  std::string text = key->toOpenSSH();
  Error e = sys::writeFileAtomic(priv, asBytes(text), 0600);
  secureWipe(text.data(), text.size());
  if (e) return failWith(e.text());
  const std::string b64 = base64Encode(*point);
  if (Error pe = sys::writeFileAtomic(pub, asBytes(b64 + "\n"), 0644)) return failWith(pe.text());
  std::printf("secret key:  %s (keep it offline; never commit it)\n", priv.c_str());
  std::printf("public key:  %s\n", b64.c_str());
  std::printf("build with:  cmake --preset windows -DORVIK_RELEASE_KEYS=%s\n", b64.c_str());
  return 0;
}

int pubkey(const std::string& path) {
  auto key = loadKey(path);
  if (!key) return failWith(key.error().text());
  auto point = agent::releasePublicKey(*key);
  if (!point) return failWith(point.error().text());
  std::printf("%s\n", base64Encode(*point).c_str());
  return 0;
}

int sign(const std::string& keyPath, const std::string& version, const std::string& program) {
  if (!agent::parseSemver(version))
    return failWith("invalid version " + quote(version) + " (MAJOR.MINOR.PATCH[-PRE][+BUILD])");
  auto key = loadKey(keyPath);
  if (!key) return failWith(key.error().text());
  auto file = sys::readFile(program, size_t(agent::kMaxUpdateSize));
  if (!file) return failWith(file.error().text());
  if (file->empty()) return failWith(program + ": empty file");
  auto h = agent::signUpdate(*key, version, *file);
  if (!h) return failWith(h.error().text());
  // What the agent will check, checked here first.
  auto point = agent::releasePublicKey(*key);
  if (!point) return failWith(point.error().text());
  if (Error e = agent::checkUpdateHeader("0.0.0", {*point}, *h))
    return failWith("header does not verify: " + e.text());
  auto line = proto::encodeJSON(*h);
  if (!line) return failWith(line.error().text());
  std::printf("%s\n", line->c_str());
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int, wchar_t**) {
  std::vector<std::string> args = orv::sys::argsUtf8(0, nullptr);
#else
int main(int argc, char** argv) {
  std::vector<std::string> args = orv::sys::argsUtf8(argc, argv);
#endif
  orv::sys::setBinaryStdio();
  orv::cryptoInit();
  if (args.size() == 3 && args[1] == "keygen") return keygen(args[2]);
  if (args.size() == 3 && args[1] == "pubkey") return pubkey(args[2]);
  if (args.size() == 5 && args[1] == "sign") return sign(args[2], args[3], args[4]);
  bool help = args.size() == 2 && (args[1] == "help" || args[1] == "-h" || args[1] == "--help");
  std::fputs(kUsage, help ? stdout : stderr);
  return help ? 0 : 2;
}
