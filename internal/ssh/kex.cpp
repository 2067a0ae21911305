#include "internal/ssh/kex.h"

#include <gcrypt.h>

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/ssh/cipher.h"

namespace orv::ssh {

namespace {
constexpr size_t kMaxKexNames = 512;
}  // namespace

bool KexInit::has(KexList l, std::string_view name) const {
  return std::find(lists[l].begin(), lists[l].end(), name) != lists[l].end();
}

Result<KexInit> parseKexInit(ByteView payload) {
  Reader r(payload);
  uint8_t type = 0;
  ByteView cookie;
  if (!r.u8(type) || type != kMsgKexInit || !r.raw(16, cookie)) return fail("malformed KEXINIT");
  KexInit k;
  for (auto& l : k.lists) {
    // Real peers offer a few dozen names; a packet full of one-letter names
    // would cost megabytes and milliseconds per pending handshake before any
    // login, so the count is checked while splitting. An empty name (one
    // widely used library ends its lists with a comma) is skipped.
    bool tooMany = false;
    if (!r.nameListLenient(l, kMaxKexNames, tooMany))
      return fail(tooMany ? "KEXINIT name-list too long" : "malformed KEXINIT name-list");
  }
  uint32_t reserved = 0;
  if (!r.boolean(k.firstKexFollows) || !r.u32(reserved)) return fail("malformed KEXINIT");
  // Trailing bytes are tolerated for later extensions of the message.
  k.payload.assign(payload.begin(), payload.end());
  return k;
}

KexInit makeKexInit(std::array<std::vector<std::string>, kKexListCount> lists) {
  KexInit k;
  k.lists = std::move(lists);
  uint8_t cookie[16];
  randomBytes(cookie);
  Writer w;
  w.u8(kMsgKexInit).raw(ByteView(cookie, 16));
  for (const auto& l : k.lists) w.nameList(l);
  w.boolean(false).u32(0);
  k.payload = w.take();
  return k;
}

namespace {

bool pseudo(std::string_view name) {
  return name == kExtInfoClient || name == "ext-info-s" || name.starts_with("kex-strict-");
}

// The first client algorithm the server also has.
Result<std::string> pick(const std::vector<std::string>& client,
                         const std::vector<std::string>& server, const char* what) {
  for (const auto& c : client) {
    if (pseudo(c)) continue;
    if (std::find(server.begin(), server.end(), c) != server.end()) return c;
  }
  return fail(strf("no common %s algorithm", what));
}

}  // namespace

Result<Algorithms> negotiate(const KexInit& c, const KexInit& s) {
  Algorithms a;
  auto take = [&](KexList l, const char* what, std::string& out) -> Error {
    auto r = pick(c.lists[l], s.lists[l], what);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  };
  if (Error e = take(kKexAlgs, "key exchange", a.kex)) return fail(e);
  if (Error e = take(kHostKeyAlgs, "host key", a.hostKey)) return fail(e);
  if (Error e = take(kCipherCS, "client to server cipher", a.cipherIn)) return fail(e);
  if (Error e = take(kCipherSC, "server to client cipher", a.cipherOut)) return fail(e);
  // An AEAD cipher brings its own MAC: the MAC lists do not matter then.
  auto mac = [&](const std::string& cipher, KexList l, const char* what,
                 std::string& out) -> Error {
    const CipherInfo* ci = findCipher(cipher);
    if (ci && ci->aead) {
      out.clear();
      return {};
    }
    return take(l, what, out);
  };
  if (Error e = mac(a.cipherIn, kMacCS, "client to server MAC", a.macIn)) return fail(e);
  if (Error e = mac(a.cipherOut, kMacSC, "server to client MAC", a.macOut)) return fail(e);
  std::string comp;
  if (Error e = take(kCompCS, "client to server compression", comp)) return fail(e);
  if (Error e = take(kCompSC, "server to client compression", comp)) return fail(e);
  return a;
}

bool guessRight(const KexInit& c, const KexInit& s) {
  auto sameFirst = [&](KexList l) {
    return !c.lists[l].empty() && !s.lists[l].empty() && c.lists[l].front() == s.lists[l].front();
  };
  return sameFirst(kKexAlgs) && sameFirst(kHostKeyAlgs);
}

const std::vector<std::string>& defaultKex() {
  static const std::vector<std::string> v = {
      "mlkem768x25519-sha256",
      "sntrup761x25519-sha512",
      "sntrup761x25519-sha512@openssh.com",
      "curve25519-sha256",
      "curve25519-sha256@libssh.org",
      "ecdh-sha2-nistp256",
      "ecdh-sha2-nistp384",
      "ecdh-sha2-nistp521",
      "diffie-hellman-group16-sha512",
      "diffie-hellman-group14-sha256",
  };
  return v;
}

std::unique_ptr<KexMethod> makeKexMethod(std::string_view name) {
  if (name == "mlkem768x25519-sha256") return makeMlKem768X25519();
  if (name == "sntrup761x25519-sha512" || name == "sntrup761x25519-sha512@openssh.com")
    return makeSntrup761X25519();
  if (name == "curve25519-sha256" || name == "curve25519-sha256@libssh.org")
    return makeCurve25519();
  if (name == "ecdh-sha2-nistp256") return makeEcdh("nistp256");
  if (name == "ecdh-sha2-nistp384") return makeEcdh("nistp384");
  if (name == "ecdh-sha2-nistp521") return makeEcdh("nistp521");
  if (name == "diffie-hellman-group16-sha512") return makeDhGroup16();
  if (name == "diffie-hellman-group14-sha256") return makeDhGroup14();
  return nullptr;
}

const Error& errKexInitFormat() {
  static const Error e = Error::make("malformed key exchange init");
  return e;
}

SecretBytes mpintSecret(ByteView magnitude) {
  Writer w(magnitude.size() + 5);
  w.mpint(magnitude);
  return SecretBytes(w.take());
}

Bytes hashBytes(int md, ByteView data) {
  cryptoInit();
  Bytes out(gcry_md_get_algo_dlen(md));
  gcry_md_hash_buffer(md, out.data(), data.data(), data.size());
  return out;
}

Bytes exchangeHash(int md, std::string_view vc, std::string_view vs, ByteView ic, ByteView is,
                   ByteView ks, ByteView clientValue, ByteView serverValue, ByteView k) {
  // Sized up front: a buffer that grew after K went in would leave a copy
  // of K in the freed block.
  Writer w(5 * 4 + vc.size() + vs.size() + ic.size() + is.size() + ks.size() + clientValue.size() +
           serverValue.size() + k.size());
  w.string(vc).string(vs).string(ic).string(is).string(ks);
  w.raw(clientValue).raw(serverValue).raw(k);
  Bytes in = w.take();
  Bytes h = hashBytes(md, in);
  secureWipe(in.data(), in.size());
  return h;
}

SecretBytes deriveKey(int md, ByteView k, ByteView h, char letter, ByteView sessionId, size_t len) {
  cryptoInit();
  Bytes out;
  out.reserve(len + 64);  // no reallocation leaves key bytes behind
  // Every buffer that takes K is sized first (no reallocation behind it).
  Writer first(k.size() + h.size() + 1 + sessionId.size());
  first.raw(k).raw(h).u8(uint8_t(letter)).raw(sessionId);
  Bytes in = first.take();
  Bytes k1 = hashBytes(md, in);
  out.insert(out.end(), k1.begin(), k1.end());
  secureWipe(k1.data(), k1.size());
  secureWipe(in.data(), in.size());
  while (out.size() < len) {
    Writer more(k.size() + h.size() + out.size());
    more.raw(k).raw(h).raw(out);
    Bytes m = more.take();
    Bytes next = hashBytes(md, m);
    secureWipe(m.data(), m.size());
    out.insert(out.end(), next.begin(), next.end());
    secureWipe(next.data(), next.size());
  }
  // Shrinking keeps the capacity; wipe the tail before it is dropped.
  if (out.size() > len) secureWipe(out.data() + len, out.size() - len);
  out.resize(len);
  return SecretBytes(std::move(out));
}

}  // namespace orv::ssh
