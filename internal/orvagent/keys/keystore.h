// The in-memory view of the keys file. It looks at the file at most once a
// second and reads it again only when its modification time or size changed.
// A file that cannot be used leaves the store without keys, so every login
// is refused; nothing is ever allowed that the file does not list.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/orvagent/keys/keysfile.h"
#include "internal/orvagent/shared/netaddr.h"
#include "internal/sys/clock.h"

namespace orv::agent {

// Failures of KeyStore::allowed (and fromFor); compare with err.is(...).
const Error& errUnknownKey();         // "unknown key"
const Error& errAddressNotAllowed();  // "address not allowed for this key"

class KeyStore {
 public:
  // A loaded key list; never changed once stored, so it may be used after
  // the store has moved on. Null when no list is loaded.
  using List = std::shared_ptr<const std::vector<KeyEntry>>;

  // log receives the store's warnings (a default Logger discards them).
  // ifIndex resolves interface names for zoned from= patterns (default: the
  // host's interfaces).
  KeyStore(std::string path, Logger log, std::shared_ptr<sys::Clock> clock = sys::systemClock(),
           InterfaceIndexFn ifIndex = {});

  const std::string& path() const { return path_; }

  // The key list, refreshed from the file when due; null when none is loaded.
  List current();
  // The first entry with these wire bytes if the peer at remote
  // ("ip:port" or "[ip%zone]:port") may use it.
  Result<KeyEntry> allowed(ByteView wire, std::string_view remote);
  // True when some key has a from= list that this address passes.
  bool listed(const IPAddr& addr);
  // The from= patterns of the first key with this fingerprint: empty for an
  // unrestricted key, errUnknownKey() when no key has it (an absent key is
  // never taken for an unrestricted one).
  Result<std::vector<std::string>> fromFor(std::string_view fingerprint);
  // Makes the next current() read the file whatever its time and size.
  void invalidate();
  // Logs a problem once per distinct text.
  void report(std::string_view message, const Error& err);

 private:
  struct Warning {
    std::string message;
    Error err;
  };
  // Records the problem; returns what to log once the mutex is released.
  std::optional<Warning> noteProblem(std::string_view message, const Error& err);
  void emit(const std::optional<Warning>& w) const;

  const std::string path_;
  const Logger log_;
  const std::shared_ptr<sys::Clock> clock_;
  const InterfaceIndexFn ifIndex_;

  std::mutex mu_;
  std::optional<SteadyClock::time_point> checked_;
  std::optional<int64_t> modTime_;
  uint64_t size_ = 0;
  // The file was loaded within the resolution of its modification time, so
  // an unchanged time and size do not prove an unchanged file.
  bool racy_ = false;
  List keys_;
  std::string lastErr_;
  // Loads run without the mutex; a load applies only if no later one has.
  uint64_t loadGen_ = 0;
  uint64_t appliedGen_ = 0;
};

}  // namespace orv::agent
