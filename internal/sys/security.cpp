#include "internal/sys/security.h"

#include <atomic>
#include <mutex>

namespace orv::sys {

const Error& errAlreadyExists() {
  static const Error e = Error::make("file exists");
  return e;
}

const Error& errSharingViolation() {
  static const Error e = Error::make("sharing violation");
  return e;
}

const Error& errObjectNotFound() {
  static const Error e = Error::make("object not found");
  return e;
}

SecHandle::~SecHandle() { close(); }

SecHandle::SecHandle(SecHandle&& o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = -1; }

SecHandle& SecHandle::operator=(SecHandle&& o) noexcept {
  if (this != &o) {
    close();
    h_ = o.h_;
    path_ = std::move(o.path_);
    o.h_ = -1;
  }
  return *this;
}

bool SecHandle::valid() const { return h_ != -1; }

SecHandle SecHandle::adopt(intptr_t h, std::string path) {
  SecHandle s;
  s.h_ = h;
  s.path_ = std::move(path);
  return s;
}

namespace detail {

namespace {
std::mutex gHookMu;
OwnerHook& hookSlot() {
  static OwnerHook h;
  return h;
}
}  // namespace

void setOwnerHook(OwnerHook hook) {
  std::lock_guard lk(gHookMu);
  hookSlot() = std::move(hook);
}

std::string applyOwnerHook(const std::string& path, const std::string& owner) {
  OwnerHook h;
  {
    std::lock_guard lk(gHookMu);
    h = hookSlot();
  }
  return h ? h(path, owner) : owner;
}

namespace {
std::atomic<bool> notElevated{false};
}  // namespace

void pretendNotElevated() { notElevated = true; }

}  // namespace detail

bool isElevated() { return !detail::notElevated && detail::tokenElevated(); }

}  // namespace orv::sys
