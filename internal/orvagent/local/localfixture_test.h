// Local check directories for tests, made in a temporary directory. The
// account that runs the tests stands for LocalSystem (on the host build only
// uid 0 is), except for paths marked foreign, which count as owned by nobody.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "internal/orvagent/local/localtrust.h"
#include "internal/sys/fake/tempdir.h"
#include "internal/sys/security.h"

namespace orv::agent {

class LocalFixture {
 public:
  LocalFixture() {
    self_ = sys::processUserSid().value_or("");
    sys::detail::setOwnerHook([this](const std::string& path, const std::string& owner) {
      std::lock_guard lk(mu_);
      if (foreign_.count(path)) return std::string("S-1-22-1-65534");
      if (owner == self_) return std::string(sys::kSidLocalSystem);
      return owner;
    });
  }
  ~LocalFixture() { sys::detail::setOwnerHook({}); }

  std::string path(const std::string& rel) const { return tmp_.path() + "/" + rel; }
  std::string mkdir(const std::string& rel, mode_t mode) {
    std::string p = path(rel);
    ::mkdir(p.c_str(), 0700);
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string write(const std::string& rel, const std::string& text, mode_t mode) {
    std::string p = path(rel);
    {
      std::ofstream f(p, std::ios::binary | std::ios::trunc);
      f << text;
    }
    ::chmod(p.c_str(), mode);
    return p;
  }
  void symlink(const std::string& target, const std::string& rel) {
    [[maybe_unused]] int rc = ::symlink(target.c_str(), path(rel).c_str());
  }
  void foreign(const std::string& p) {
    std::lock_guard lk(mu_);
    foreign_.insert(p);
  }
  // Gives p a group other than Administrators (gid 0) where the test may.
  void chgrp(const std::string& p) {
    if (::geteuid() == 0) [[maybe_unused]]
      int rc = ::chown(p.c_str(), static_cast<uid_t>(-1), 65534);
  }
  std::string otherGroupName() const {
    gid_t g = ::geteuid() == 0 ? 65534 : ::getegid();
    return sidName(g == 0 ? sys::kSidAdministrators : "S-1-22-2-" + std::to_string(g));
  }

 private:
  sys::TempDir tmp_;
  std::string self_;
  std::mutex mu_;
  std::set<std::string> foreign_;
};

}  // namespace orv::agent
