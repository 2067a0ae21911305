#include "internal/orvagent/shared/hostkey.h"

#include <mutex>

#include "internal/orvagent/shared/hostkey_detail.h"
#include "internal/ssh/secret.h"
#include "internal/sys/fs.h"

namespace orv::agent {

namespace {

// Far above any real key file (a 16384-bit RSA key is about 13 KB).
constexpr size_t kMaxHostKeyFile = 1 << 20;
constexpr const char* kComment = "orvik-agent";

std::mutex protectMu;
detail::ProtectFn& protectHook() {
  static detail::ProtectFn fn;
  return fn;
}

Error protect(const std::string& path, bool isDir) {
  detail::ProtectFn fn;
  {
    std::lock_guard lock(protectMu);
    fn = protectHook();
  }
  return fn ? fn(path, isDir) : sys::protectPrivate(path, isDir);
}

Result<ssh::PrivateKey> createHostKey(const std::string& path) {
  auto key = ssh::PrivateKey::generateEd25519(kComment);
  if (!key) return fail(key.error());
  std::string text = key->toOpenSSH();
  ssh::WipeOnExit wipe{text};

  std::string dir = sys::dirName(path);
  if (!dir.empty()) {
    auto st = sys::statNoFollow(dir);
    if (!st) return fail(st.error());
    if (!st->exists) {
      if (Error e = sys::mkdirAll(dir, 0700)) return fail(e);
      // File modes mean nothing on Windows: the access list keeps the key
      // private there.
      if (Error e = protect(dir, true)) return fail(e);
    }
  }
  if (Error e = sys::writeFileAtomic(path, asBytes(text), 0600)) return fail(e);
  if (Error e = protect(path, false)) {
    // A key that others may read is no host key: take it away again.
    (void)sys::removeFile(path);
    return fail(e);
  }
  return key;
}

}  // namespace

void detail::setHostKeyProtect(ProtectFn fn) {
  std::lock_guard lock(protectMu);
  protectHook() = std::move(fn);
}

Result<ssh::PrivateKey> LoadOrCreateHostKey(const std::string& path) {
  auto data = sys::readPlainFile(path, kMaxHostKeyFile);
  if (!data) {
    if (sys::isNotExist(data.error())) return createHostKey(path);
    return fail(data.error());
  }
  ssh::SecretBytes contents(std::move(*data));
  auto key = ssh::PrivateKey::parse(contents.view());
  if (!key) return fail(key.error().wrap("host key " + path));
  return key;
}

Result<std::string> ReadHostKeyFingerprint(const std::string& path) {
  auto data = sys::readPlainFile(path, kMaxHostKeyFile);
  if (!data) return fail(data.error());
  ssh::SecretBytes contents(std::move(*data));
  auto key = ssh::PrivateKey::parse(contents.view());
  if (!key) return fail(key.error());
  return key->publicKey().fingerprint();
}

}  // namespace orv::agent
