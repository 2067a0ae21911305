// Test helpers for key tests: a temporary directory and real ssh-keygen runs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/bytes.h"
#include "internal/sys/fake/hex.h"
#include "internal/sys/fake/tempdir.h"
#include "internal/sys/fake/textfile.h"

// ssh-keygen and openssl are the build machine's (Linux) programs. Under
// Wine a Windows program can start one, but its exit status does not come
// back, so the tests that need them run on the host build only.
#ifdef _WIN32
#define ORV_NEEDS_KEY_TOOLS() \
  GTEST_SKIP()                \
      << "needs ssh-keygen or openssl, Linux programs whose exit status Wine does not pass back"
#else
#define ORV_NEEDS_KEY_TOOLS() (void)0
#endif

namespace orv::ssh::testing {

// Key files are made in a fresh directory per test.
using sys::TempDir;

// Runs a shell command; its standard output, or nullopt on a non-zero exit.
inline std::optional<std::string> run(const std::string& cmd) {
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (pclose(f) != 0) return std::nullopt;
  return out;
}

using sys::readText;
using sys::writeText;

// ssh-keygen -t type [-b bits] [-m format] with an empty passphrase.
inline bool keygen(const std::string& path, const std::string& type, int bits = 0,
                   const std::string& format = "", const std::string& passphrase = "") {
  std::string cmd =
      "ssh-keygen -q -t " + type + " -N '" + passphrase + "' -C test-comment -f " + path;
  if (bits) cmd += " -b " + std::to_string(bits);
  if (!format.empty()) cmd += " -m " + format;
  return run(cmd + " </dev/null").has_value();
}

// The "SHA256:..." field of ssh-keygen -l.
inline std::string keygenFingerprint(const std::string& path) {
  auto out = run("ssh-keygen -l -E sha256 -f " + path);
  if (!out) return "";
  std::istringstream in(*out);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

// "type base64" of a .pub file or of ssh-keygen -y output.
inline std::string firstTwoFields(const std::string& line) {
  std::istringstream in(line);
  std::string a, b;
  in >> a >> b;
  return a + " " + b;
}

inline Bytes unhex(std::string_view hex) { return sys::fromHex(hex); }

}  // namespace orv::ssh::testing
