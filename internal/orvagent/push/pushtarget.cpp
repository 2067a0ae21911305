#include "internal/orvagent/push/pushtarget.h"

#include <optional>

#include "internal/base/text.h"
#include "internal/sys/fs.h"

namespace orv::agent {

namespace {

constexpr size_t kMaxHostPart = 255;
constexpr size_t kMaxPushFile = 4096;
constexpr char kPushFileHeader[] =
    "# Orvik-Agent: nodes this agent connects to (token@host:port, one per line)\n";

bool validHostPart(std::string_view h) {
  if (h.empty() || h.size() > kMaxHostPart) return false;
  for (unsigned char c : h) {
    if (c < 33 || c > 126) return false;  // also rules out blank and tab
    if (c == '@' || c == '/' || c == '\\' || c == '"' || c == '\'') return false;
  }
  return true;
}

// The usual host:port split: a bracketed IPv6 host before ":port", otherwise
// the text before the last colon, which must hold no colon itself. nullopt
// when there is no port or the form is broken.
struct HostPort {
  std::string_view host, port;
};
std::optional<HostPort> splitHostPort(std::string_view hp) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 != i) return std::nullopt;
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.find('[', j) != std::string_view::npos) return std::nullopt;
  if (hp.find(']', k) != std::string_view::npos) return std::nullopt;
  return HostPort{host, hp.substr(i + 1)};
}

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

bool writable(const PushTarget& t) { return validPushToken(t.Token) && !t.Addr.empty(); }

}  // namespace

bool validPushToken(std::string_view t) {
  if (t.size() < 16 || t.size() > 64) return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

Result<PushTarget> ParsePushTarget(std::string_view text) {
  text = trimSpace(text);
  size_t at = text.find('@');
  if (at == std::string_view::npos) return fail("expected token@host[:port]");
  std::string_view token = text.substr(0, at);
  std::string_view hostPart = text.substr(at + 1);
  if (!validPushToken(token)) return fail("invalid token (16-64 characters a-z, 0-9)");
  if (!validHostPart(hostPart)) return fail("invalid address");

  std::string_view host, port;
  std::string defPort = std::to_string(kDefaultPushPort);
  if (auto hp = splitHostPort(hostPart)) {
    host = hp->host;
    port = hp->port;
  } else {
    host = hostPart;
    bool opens = host.starts_with('['), closes = host.ends_with(']');
    if (opens != closes) return fail("invalid address");
    if (opens) host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return fail("invalid address");
    port = defPort;
  }
  if (host.empty()) return fail("host missing");
  if (!validPort(port)) return fail(strf("invalid port %s", quote(port).c_str()));

  PushTarget t;
  t.Token = std::string(token);
  if (host.find(':') == std::string_view::npos)
    t.Addr = std::string(host) + ":" + std::string(port);
  else
    t.Addr = "[" + std::string(host) + "]:" + std::string(port);
  // The connect file stores the address in this form and reads it back as a
  // host part: a form the reader would refuse must not be accepted here.
  if (t.Addr.size() > kMaxHostPart) return fail("invalid address");
  return t;
}

Result<std::vector<PushTarget>> ParsePushTargets(ByteView data) {
  std::string_view text = asText(data);
  std::vector<PushTarget> out;
  LineWalker lines(text);
  for (std::string_view line; lines.next(line);) {
    line = trimSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    auto t = ParsePushTarget(line);
    if (!t) return fail(t.error().wrap(strf("line %zu", lines.number())));
    bool seen = false;
    for (const auto& o : out) seen = seen || o == *t;
    if (seen) continue;
    if (out.size() == kMaxPushTargets)
      return fail(strf("more than %d nodes", static_cast<int>(kMaxPushTargets)));
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::vector<PushTarget>> ReadPushFile(const std::string& path) {
  // Judged on the opened file: a pipe swapped in is refused, not waited on.
  auto file = sys::PlainFile::open(path);
  if (!file) {
    if (sys::isNotExist(file.error())) return std::vector<PushTarget>{};
    if (file.error().is(sys::errNotPlainFile())) return fail(path + ": not a regular file");
    return fail(file.error());
  }
  auto tooLarge = [&] {
    return Error::make(
        strf("%s: larger than %d bytes", path.c_str(), static_cast<int>(kMaxPushFile)));
  };
  if (file->info().size > kMaxPushFile) return fail(tooLarge());
  auto data = file->readAll(kMaxPushFile);
  if (!data) {
    // The file may have grown since it was opened.
    if (data.error().is(sys::errFileTooLarge())) return fail(tooLarge());
    return fail(data.error());
  }
  auto targets = ParsePushTargets(*data);
  if (!targets) return fail(targets.error().wrap(path));
  return targets;
}

Error WritePushFile(const std::string& path, const std::vector<PushTarget>& targets) {
  std::string content = kPushFileHeader;
  for (const auto& t : targets) {
    if (!writable(t)) return Error::make("invalid push target");
    content += t.Token + "@" + t.Addr + "\n";
  }
  return sys::writeFileAtomic(path, asBytes(content), 0600);
}

Result<std::vector<PushTarget>> AddPushTargets(std::vector<PushTarget> existing,
                                               const std::vector<PushTarget>& additions) {
  std::vector<PushTarget> out = std::move(existing);
  for (const auto& add : additions) {
    if (!writable(add)) return fail("invalid push target");
    bool replaced = false;
    for (auto& t : out) {
      if (t.Addr == add.Addr) {
        t.Token = add.Token;
        replaced = true;
      }
    }
    if (!replaced) out.push_back(add);
  }
  if (out.size() > kMaxPushTargets)
    return fail(strf("more than %d nodes", static_cast<int>(kMaxPushTargets)));
  return out;
}

}  // namespace orv::agent
