#include "internal/orvagent/keys/keystore.h"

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

// What the keys file looked like when it was loaded last.
struct LastLoad {
  std::optional<int64_t> modTime;
  uint64_t size = 0;
  // The same time and size mean the same content (see mayChangeUnseen).
  bool sameMeansUnchanged = false;
};

// The outcome of one look at the file: a problem that makes it unusable,
// new keys, or neither (the keys loaded last stay).
struct FileLook {
  std::optional<std::string> problem;  // the message to log
  Error err;
  std::optional<ParsedKeys> parsed;
  sys::FileInfo info;
};

FileLook lookAtFile(const std::string& path, const LastLoad& last) {
  FileLook look;
  // The kind is judged on the opened file: a link (whose time and size are
  // not those of the file it names, so changes could go unseen), a
  // directory or a named pipe swapped in is refused, never waited on.
  auto file = sys::PlainFile::open(path);
  if (!file) {
    look.problem = "keys file not readable - every login is refused";
    look.err = file.error();
    return look;
  }
  look.info = file->info();
  if (last.sameMeansUnchanged && last.modTime && *last.modTime == look.info.mtimeUnix &&
      last.size == look.info.size)
    return look;
  if (look.info.size > kMaxKeysFile) {
    look.problem = "keys file too large - every login is refused";
    look.err = Error::make(std::to_string(look.info.size) + " bytes");
    return look;
  }
  auto data = file->readAll(kMaxKeysFile);
  if (!data) {
    look.problem = "keys file not readable - every login is refused";
    look.err = data.error();
    return look;
  }
  look.parsed = parseKeys(*data, false);
  return look;
}

// Modification times have a resolution of a second: a change later in the
// second of a load would keep time and size, so such a load proves nothing.
bool mayChangeUnseen(const sys::Clock& clock, int64_t mtimeUnix) {
  const int64_t wall =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return wall <= mtimeUnix + 1;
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
  LastLoad last;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_->steady();
    if (checked_ && now - *checked_ < kRecheck) return keys_;
    checked_ = now;
    gen = ++loadGen_;
    last = {modTime_, size_, keys_ && !racy_};
  }

  FileLook look = lookAtFile(path_, last);

  std::optional<Warning> warning;
  List out;
  {
    std::lock_guard lock(mu_);
    // A later look (after an invalidate) has already decided.
    if (gen < appliedGen_) return keys_;
    appliedGen_ = gen;
    if (look.problem) {
      keys_.reset();
      modTime_.reset();
      size_ = 0;
      racy_ = false;
      warning = noteProblem(*look.problem, look.err);
    } else if (look.parsed) {
      keys_ = std::make_shared<const std::vector<KeyEntry>>(std::move(look.parsed->entries));
      modTime_ = look.info.mtimeUnix;
      size_ = look.info.size;
      racy_ = mayChangeUnseen(*clock_, look.info.mtimeUnix);
      if (look.parsed->err)
        warning = noteProblem("keys file: lines ignored", look.parsed->err);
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
