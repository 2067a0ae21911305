#include "internal/orvagent/keys/keysfile.h"

#include <algorithm>
#include <array>

#include "internal/base/text.h"
#include "internal/sys/fs.h"

namespace orv::agent {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

constexpr std::array<std::string_view, 7> kAllowedTypes = {
    "ssh-ed25519",
    "sk-ssh-ed25519@openssh.com",
    "ecdsa-sha2-nistp256",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "ssh-rsa",
};

constexpr std::array<std::string_view, 6> kFlagOptions = {
    "restrict", "no-port-forwarding", "no-agent-forwarding", "no-x11-forwarding",
    "no-pty",   "no-user-rc",
};

// "type base64 [comment]" where the type word names the type inside the data,
// whether or not the key type is one we can parse (the line's shape decides
// where its options end).
std::optional<ssh::KeyDataFields> readKeyFields(std::string_view s) {
  auto fields = ssh::splitKeyData(s);
  if (!fields) return std::nullopt;
  auto inner = ssh::blobKeyType(fields->blob);
  if (!inner || *inner != fields->type) return std::nullopt;
  return std::move(*fields);
}

// Splits off the options field: it ends at the first blank or tab outside
// double quotes. nullopt for an unmatched quote.
struct OptionsSplit {
  std::vector<std::string> options;
  std::string_view rest;
};

std::optional<OptionsSplit> splitOptions(std::string_view s) {
  OptionsSplit out;
  bool quoted = false;
  std::string cur;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (!quoted && isBlank(c)) break;
    if (c == '"' && (i == 0 || s[i - 1] != '\\')) {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      if (!cur.empty()) out.options.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (quoted) return std::nullopt;
  if (!cur.empty()) out.options.push_back(std::move(cur));
  out.rest = s.substr(i);
  return out;
}

// For ssh-rsa: the modulus size, from the key data itself, before the
// library's own (smaller) minimum can give its message.
Error checkRSA(const Bytes& blob) {
  auto sizes = ssh::rsaBlobSizes(blob);
  if (!sizes) return Error::make("invalid RSA key");
  if (sizes->modulusBits < static_cast<size_t>(kMinRSABits) || sizes->exponentBytes == 0)
    return Error::make(strf("RSA key shorter than %d bits", kMinRSABits));
  return {};
}

std::vector<std::string> splitFromValue(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  std::vector<std::string> out;
  while (true) {
    size_t c = v.find(',');
    out.emplace_back(trimSpace(v.substr(0, c)));
    if (c == std::string_view::npos) break;
    v.remove_prefix(c + 1);
  }
  return out;
}

bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isWildcardText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '*' || c == '?';
  });
}

// "*" any run of characters, "?" exactly one; the whole text must match.
bool globMatch(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
      ++p, ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

// Numbers compared by value, whatever their leading zeros.
bool sameNumber(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  return a == b;
}

}  // namespace

Result<KeyEntry> parseKeyLine(std::string_view line) {
  line = trimSpace(line);
  if (line.size() > kMaxKeyLine) return fail("line too long");

  std::vector<std::string> options;
  bool hasOptions = false;
  auto fields = readKeyFields(line);
  if (!fields) {
    hasOptions = true;
    auto split = splitOptions(line);
    if (!split) return fail("not a public key");
    fields = readKeyFields(split->rest);
    if (!fields) return fail("not a public key");
    options = std::move(split->options);
  }

  if (std::find(kAllowedTypes.begin(), kAllowedTypes.end(), fields->type) == kAllowedTypes.end())
    return fail(strf("key type %s not allowed", std::string(fields->type).c_str()));
  if (fields->type == "ssh-rsa") {
    if (Error e = checkRSA(fields->blob)) return fail(e);
  }
  auto key = ssh::PublicKey::parseBlob(fields->blob);
  if (!key) return fail(fields->type == "ssh-rsa" ? "invalid RSA key" : "not a public key");

  KeyEntry entry{std::move(*key), std::move(fields->blob), std::string(trimBlanks(fields->rest)),
                 std::nullopt, hasOptions};

  for (const std::string& opt : options) {
    size_t eq = opt.find('=');
    std::string name = lower(std::string_view(opt).substr(0, eq));
    if (name == "from" && eq != std::string::npos) {
      if (entry.from) return fail("more than one from= option");
      std::vector<std::string> patterns = splitFromValue(std::string_view(opt).substr(eq + 1));
      for (const auto& p : patterns) {
        if (Error e = checkFromPattern(p)) return fail(e.wrap("from="));
      }
      entry.from = std::move(patterns);
      continue;
    }
    bool flag = std::find(kFlagOptions.begin(), kFlagOptions.end(), name) != kFlagOptions.end();
    if (!flag || eq != std::string::npos)
      return fail(strf("option %s not supported", quote(name).c_str()));
  }
  return entry;
}

ParsedKeys parseKeys(ByteView data, bool strict) {
  ParsedKeys out;
  std::string_view text = asText(data);
  std::vector<std::string> problems;
  LineWalker lines(text);
  for (std::string_view line; lines.next(line);) {
    size_t n = lines.number();
    line = trimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    auto entry = parseKeyLine(line);
    if (!entry) {
      Error e = entry.error().wrap("line " + std::to_string(n));
      if (strict) return ParsedKeys{{}, e};
      problems.push_back(e.text());
      continue;
    }
    if (out.entries.size() >= kMaxKeys) {
      if (strict)
        return ParsedKeys{{}, Error::make("more than " + std::to_string(kMaxKeys) + " keys")};
      problems.push_back("line " + std::to_string(n) + ": more than " + std::to_string(kMaxKeys) +
                         " keys");
      break;
    }
    out.entries.push_back(std::move(*entry));
  }
  if (!problems.empty()) {
    std::string joined;
    for (size_t i = 0; i < problems.size(); ++i) {
      if (i) joined += "; ";
      joined += problems[i];
    }
    out.err = Error::make(std::move(joined));
  }
  return out;
}

Error checkFromPattern(std::string_view pattern) {
  std::string_view p = pattern;
  if (!p.empty() && p.front() == '!') p.remove_prefix(1);
  if (p.empty()) return Error::make("empty pattern");
  const std::string q = quote(pattern);
  if (p.find('/') != std::string_view::npos) {
    auto net = IPPrefix::parse(p);
    if (!net || !net->isMasked()) return Error::make(strf("invalid network %s", q.c_str()));
    return {};
  }
  if (p.find_first_of("*?") == std::string_view::npos) {
    auto a = IPAddr::parse(p);
    if (!a)
      return Error::make(
          strf("pattern %s not supported (IP, CIDR or IPv4 with * and ?)", q.c_str()));
    if (!a->zone().empty() && !(a->is6() && a->isLinkLocalUnicast()))
      return Error::make(strf("pattern %s: zone only for link-local addresses", q.c_str()));
    return {};
  }
  if (!isWildcardText(p))
    return Error::make(
        strf("pattern %s not supported (wildcards only for IPv4 - use CIDR for IPv6)", q.c_str()));
  return {};
}

bool fromAllows(const std::vector<std::string>& patterns, const IPAddr& addr,
                const InterfaceIndexFn& ifIndex) {
  if (patterns.empty()) return true;
  const std::string addrZone = addr.zone();
  const IPAddr a = addr.unmap().withoutZone();
  bool matched = false;
  for (const std::string& pattern : patterns) {
    if (checkFromPattern(pattern)) return false;
    std::string_view p = pattern;
    bool negated = false;
    if (p.front() == '!') {
      negated = true;
      p.remove_prefix(1);
    }
    bool hit = false;
    if (p.find('/') != std::string_view::npos) {
      IPPrefix net = *IPPrefix::parse(p);
      // An IPv4-mapped network stands for the IPv4 network of its last 32 bits.
      if (net.addr().is4in6()) net = IPPrefix::of(net.addr().unmap(), net.bits() - 96);
      hit = net.contains(a);
    } else if (p.find_first_of("*?") == std::string_view::npos) {
      IPAddr pa = *IPAddr::parse(p);
      std::string pz = pa.zone();
      hit = pa.unmap().withoutZone() == a && (pz.empty() || zoneEqual(pz, addrZone, ifIndex));
    } else if (p.find_first_not_of('*') == std::string_view::npos) {
      hit = true;
    } else {
      hit = a.is4() && globMatch(p, a.toString());
    }
    if (hit) {
      if (negated) return false;
      matched = true;
    }
  }
  return matched;
}

bool zoneEqual(std::string_view a, std::string_view b, const InterfaceIndexFn& ifIndex) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  if (a == b) return true;
  bool an = isDecimal(a), bn = isDecimal(b);
  if (an && bn) return sameNumber(a, b);
  if (an != bn) {
    if (!ifIndex) return false;
    std::string_view name = an ? b : a, num = an ? a : b;
    auto idx = ifIndex(name);
    return idx && sameNumber(std::to_string(*idx), num);
  }
  return false;
}

Error WriteKeysFile(const std::string& path, ByteView data) {
  if (Error e = sys::mkdirAll(sys::dirName(path), 0700)) return e;
  return sys::writeFileAtomic(path, data, 0600);
}

}  // namespace orv::agent
