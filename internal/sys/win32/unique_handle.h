// Owners of Windows handles: each closes its handle once, when it goes.
#pragma once

#include <windows.h>

#include <utility>

namespace orv::sys {

// A kernel object handle (file, process, thread, token, job, event). Both
// null and INVALID_HANDLE_VALUE mean none: the API returns either.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h = nullptr) {
    if (*this) CloseHandle(h_);
    h_ = h;
  }
  // Closes now and reports CloseHandle's result (GetLastError on FALSE).
  BOOL close() { return *this ? CloseHandle(std::exchange(h_, nullptr)) : TRUE; }

 private:
  HANDLE h_ = nullptr;
};

// An open registry key.
class UniqueKey {
 public:
  UniqueKey() = default;
  explicit UniqueKey(HKEY k) : k_(k) {}
  ~UniqueKey() { reset(); }
  UniqueKey(UniqueKey&& o) noexcept : k_(std::exchange(o.k_, nullptr)) {}
  UniqueKey& operator=(UniqueKey&& o) noexcept {
    if (this != &o) reset(std::exchange(o.k_, nullptr));
    return *this;
  }
  UniqueKey(const UniqueKey&) = delete;
  UniqueKey& operator=(const UniqueKey&) = delete;

  HKEY get() const { return k_; }
  // For the functions that open a key into an out parameter; closes the
  // key held first.
  HKEY* put() {
    reset();
    return &k_;
  }
  explicit operator bool() const { return k_ != nullptr; }
  void reset(HKEY k = nullptr) {
    if (k_) RegCloseKey(k_);
    k_ = k;
  }

 private:
  HKEY k_ = nullptr;
};

}  // namespace orv::sys
