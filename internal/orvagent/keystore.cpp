#include "internal/orvagent/keystore.h"

#include "internal/base/crypto.h"
#include "internal/sys/fs.h"
#include "internal/sys/net.h"

namespace orv::agent {

namespace {
constexpr auto kRecheck = std::chrono::seconds(1);

// A pattern may name the interface while the peer's address carries its
// numeric index, so names are resolved against the host's interfaces.
std::optional<uint32_t> hostInterfaceIndex(std::string_view name) {
  unsigned idx = sys::interfaceIndex(std::string(name));
  if (idx == 0) return std::nullopt;
  return idx;
}
}  // namespace

const Error& errUnknownKey() {
  static const Error e = Error::make("unknown key");
  return e;
}

const Error& errAddressNotAllowed() {
  static const Error e = Error::make("address not allowed for this key");
  return e;
}

KeyStore::KeyStore(std::string path, Logger log, std::shared_ptr<sys::Clock> clock,
                   InterfaceIndexFn ifIndex)
    : path_(std::move(path)),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : sys::systemClock()),
      ifIndex_(ifIndex ? std::move(ifIndex) : InterfaceIndexFn(hostInterfaceIndex)) {}

KeyStore::List KeyStore::current() {
  // What the file looked like at the last load, taken under the lock; the
  // file itself is opened and read without it, so that a slow or stuck
  // file system never holds up the logins and the accept loop's look-ups
  // (they use the keys loaded last meanwhile).
  uint64_t gen;
  std::optional<int64_t> modTime;
  uint64_t size;
  bool unchangedCounts;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_->steady();
    if (checked_ && now - *checked_ < kRecheck) return keys_;
    checked_ = now;
    gen = ++loadGen_;
    modTime = modTime_;
    size = size_;
    unchangedCounts = keys_ && !racy_;
  }

  // The outcome of this look at the file.
  std::optional<std::string> problem;  // the file is unusable: this message
  Error err;
  std::optional<ParsedKeys> parsed;
  sys::FileInfo info;
  // The kind is judged on the opened file: a link (whose time and size are
  // not those of the file it names, so changes could go unseen), a
  // directory or a named pipe swapped in is refused, never waited on.
  auto file = sys::PlainFile::open(path_);
  if (!file) {
    problem = "keys file not readable - every login is refused";
    err = file.error();
  } else if (info = file->info();
             unchangedCounts && modTime && *modTime == info.mtimeUnix && size == info.size) {
    // Nothing to do: the keys loaded last stay.
  } else if (info.size > kMaxKeysFile) {
    problem = "keys file too large - every login is refused";
    err = Error::make(std::to_string(info.size) + " bytes");
  } else if (auto data = file->readAll(kMaxKeysFile); !data) {
    problem = "keys file not readable - every login is refused";
    err = data.error();
  } else {
    parsed = parseKeys(*data, false);
  }

  std::optional<Warning> warning;
  List out;
  {
    std::lock_guard lock(mu_);
    // A later look (after an invalidate) has already decided.
    if (gen < appliedGen_) return keys_;
    appliedGen_ = gen;
    if (problem) {
      keys_.reset();
      modTime_.reset();
      size_ = 0;
      racy_ = false;
      warning = noteProblem(*problem, err);
    } else if (parsed) {
      keys_ = std::make_shared<const std::vector<KeyEntry>>(std::move(parsed->entries));
      modTime_ = info.mtimeUnix;
      size_ = info.size;
      // Modification times have a resolution of a second: a change later in
      // the second of the load would keep time and size.
      const int64_t wall =
          std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch())
              .count();
      racy_ = wall <= info.mtimeUnix + 1;
      if (parsed->err)
        warning = noteProblem("keys file: lines ignored", parsed->err);
      else
        lastErr_.clear();
    }
    out = keys_;
  }
  emit(warning);
  return out;
}

Result<KeyEntry> KeyStore::allowed(ByteView wire, std::string_view remote) {
  List keys = current();
  if (!keys) return fail(errUnknownKey());
  for (const KeyEntry& e : *keys) {
    if (!std::equal(e.wire.begin(), e.wire.end(), wire.begin(), wire.end())) continue;
    if (!e.from) return e;
    auto ap = AddrPort::parse(remote);
    if (ap && fromAllows(*e.from, ap->addr, ifIndex_)) return e;
    return fail(errAddressNotAllowed());
  }
  return fail(errUnknownKey());
}

bool KeyStore::listed(const IPAddr& addr) {
  List keys = current();
  if (!keys) return false;
  for (const KeyEntry& e : *keys) {
    if (e.from && !e.from->empty() && fromAllows(*e.from, addr, ifIndex_)) return true;
  }
  return false;
}

Result<std::vector<std::string>> KeyStore::fromFor(std::string_view fingerprint) {
  List keys = current();
  if (keys) {
    for (const KeyEntry& e : *keys) {
      if (keyFingerprint(e.wire) == fingerprint) return e.from.value_or(std::vector<std::string>{});
    }
  }
  return fail(errUnknownKey());
}

void KeyStore::invalidate() {
  std::lock_guard lock(mu_);
  checked_.reset();
  modTime_.reset();
}

void KeyStore::report(std::string_view message, const Error& err) {
  std::optional<Warning> w;
  {
    std::lock_guard lock(mu_);
    w = noteProblem(message, err);
  }
  emit(w);
}

std::optional<KeyStore::Warning> KeyStore::noteProblem(std::string_view message, const Error& err) {
  std::string text = std::string(message) + ": " + err.text();
  if (text == lastErr_) return std::nullopt;
  lastErr_ = std::move(text);
  return Warning{std::string(message), err};
}

void KeyStore::emit(const std::optional<Warning>& w) const {
  if (!w) return;
  log_.warn("orvik-agent: " + w->message, {{"file", path_}, {"err", w->err}});
}

}  // namespace orv::agent
