/*
 * Takes an update header from raw bytes to an accept-or-refuse answer. A BufReader serves the
 * header line byte by byte, readUpdateHeader turns that line into a struct, and checkUpdateHeader
 * tests the struct against the running version and the keys from ParseReleaseKeys. Reading checks
 * only JSON form and member types, so fields may still be empty or out of range until
 * checkUpdateHeader has returned no error. The body must be read through the same BufReader,
 * because its first bytes may already sit in that buffer.
 */
#include "internal/orvagent/update/updateheader.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/orvagent/update/semver.h"
#include "internal/ssh/keys.h"
#include "internal/ssh/wire.h"

namespace orv::agent {

// --- release keys ---

Result<std::vector<Bytes>> ParseReleaseKeys(std::string_view text) {
  std::vector<Bytes> keys;
  auto sep = [](char c) { return c == ',' || c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  size_t i = 0;
  while (i < text.size()) {
    // Separators are skipped one by one, so runs of them, and leading or trailing ones, add no
    // empty key.
    if (sep(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && !sep(text[j])) ++j;
    std::string_view field = text.substr(i, j - i);
    auto k = base64Decode(field);
    // One bad field fails the whole text, and the keys decoded before it are dropped.
    if (!k || k->size() != 32)
      return fail(strf("release key %s: not a base64 ed25519 public key", quote(field).c_str()));
    keys.push_back(std::move(*k));
    i = j;
  }
  return keys;
}

// --- buffered reading ---

Error BufReader::fill() {
  // Refills only once the buffer is used up, so unread bytes are not overwritten and pos_ <= end_
  // holds. After the end, eof_ keeps the source from being called again; a failed read changes no
  // state, so the next call asks again.
  if (pos_ < end_ || eof_) return {};
  auto n = read_(std::span<uint8_t>(buf_));
  if (!n) return n.error();
  pos_ = 0;
  end_ = *n;
  if (*n == 0) eof_ = true;
  return {};
}

Result<std::optional<uint8_t>> BufReader::byte() {
  if (Error e = fill()) return fail(e);
  if (pos_ == end_) return std::optional<uint8_t>();
  return std::optional<uint8_t>(buf_[pos_++]);
}

Result<size_t> BufReader::read(std::span<uint8_t> out) {
  // This 0 does not mean the end of the input; the source is not touched.
  if (out.empty()) return size_t(0);
  if (Error e = fill()) return fail(e);
  size_t n = std::min(out.size(), end_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

// --- the header line ---

namespace {

using json = nlohmann::json;

// A member that is absent or null keeps its zero value, as does a record
// that lacks it; any other type than the member's own is a decoding failure.
bool takeText(const json& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool takeInt(const json& obj, const char* name, int64_t& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  // The parser stores non-negative literals as unsigned, so 9223372036854775808 (INT64_MAX + 1)
  // must be refused here before the cast could turn it negative.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return false;
    out = int64_t(u);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

}  // namespace

Result<proto::UpdateHeader> readUpdateHeader(BufReader& r) {
  std::string line;
  for (;;) {
    auto b = r.byte();
    // A read error ends up with the same text as an early end; the source's own error is dropped.
    if (!b || !*b) return fail("header incomplete");
    if (**b == '\n') break;
    // Tested after the line feed, so 4096 bytes plus a line feed pass and a 4097th byte fails
    // unstored.
    if (line.size() >= kMaxUpdateHeader) return fail("header too large");
    line.push_back(char(**b));
  }
  // A member named twice would leave it open which one was signed.
  bool dup = false;
  std::set<std::string> seen;
  auto cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    // Depth 1 means the outer object's own keys; keys of nested objects come deeper and may
    // repeat.
    if (ev == json::parse_event_t::key && depth == 1 &&
        !seen.insert(parsed.get<std::string>()).second)
      dup = true;
    return true;
  };
  // With exceptions off, bad syntax gives a discarded value instead of a throw.
  json doc = json::parse(line, cb, false);
  if (doc.is_discarded() || !doc.is_object() || dup) return fail("header is not valid JSON");
  proto::UpdateHeader h;
  if (!takeText(doc, "version", h.Version) || !takeText(doc, "os", h.OS) ||
      !takeText(doc, "arch", h.Arch) || !takeInt(doc, "size", h.Size) ||
      !takeText(doc, "sha256", h.SHA256) || !takeText(doc, "signature", h.Signature))
    return fail("header is not valid JSON");
  return h;
}

// --- checks ---

std::string signedMessage(const proto::UpdateHeader& h) {
  // Size is not part of the message. Changing one byte of this layout invalidates signatures made
  // over the old one.
  return "orvik-agent\n" + h.Version + "\n" + h.OS + "/" + h.Arch + "\n" + h.SHA256 + "\n";
}

bool verifyRelease(ByteView key, ByteView msg, ByteView sig) {
  if (key.size() != 32 || sig.size() != 64) return false;
  // The ssh classes expect wire form, so the raw key and signature are each wrapped behind the
  // algorithm name.
  auto pub = ssh::PublicKey::parseBlob(ssh::Writer().string("ssh-ed25519").string(key).take());
  if (!pub) return false;
  Bytes wrapped = ssh::Writer().string("ssh-ed25519").string(sig).take();
  return !pub->verify("ssh-ed25519", msg, wrapped);
}

Error checkUpdateHeader(std::string_view running, const std::vector<Bytes>& releaseKeys,
                        const proto::UpdateHeader& h) {
  if (releaseKeys.empty()) return Error::make("no release key built in - updates disabled");
  if (h.OS != kUpdateOS || h.Arch != kUpdateArch)
    return Error::make(strf("wrong platform %s/%s (agent is %s/%s)", h.OS.c_str(), h.Arch.c_str(),
                            std::string(kUpdateOS).c_str(), std::string(kUpdateArch).c_str()));
  if (h.Size < 1 || h.Size > kMaxUpdateSize)
    return Error::make(strf("invalid size %lld", (long long)h.Size));
  bool hex = h.SHA256.size() == 64 && std::all_of(h.SHA256.begin(), h.SHA256.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
             });
  if (!hex) return Error::make("invalid sha256");
  auto v = parseSemver(h.Version);
  if (!v) return Error::make(strf("invalid version %s", quote(h.Version).c_str()));
  // A running version that does not parse, such as "dev", compares as a default Semver.
  Semver cur = parseSemver(running).value_or(Semver{});
  if (compareSemver(*v, cur) <= 0)
    return Error::make(
        strf("version %s is not newer than %s", h.Version.c_str(), std::string(running).c_str()));
  auto sig = base64Decode(h.Signature);
  if (!sig || sig->size() != 64) return Error::make("invalid signature");
  std::string msg = signedMessage(h);
  for (const Bytes& k : releaseKeys)
    if (verifyRelease(k, asBytes(msg), *sig)) return {};
  return Error::make("signature does not match a release key");
}

}  // namespace orv::agent
