// The host facts of a Windows 11 workstation, as the tests feed them in.
#pragma once

#include "internal/sys/hostinfo.h"

namespace orv::agent::srvtest {

inline sys::HostFacts win11Facts() {
  sys::HostFacts f;
  f.hostname = "host1";
  f.major = 10;
  f.build = 22631;
  f.productType = sys::kProductWorkstation;
  f.productName = "Windows 10 Pro";
  f.displayVersion = "23H2";
  f.ubr = 4317;
  f.uptimeMs = 3600 * 1000;
  return f;
}

}  // namespace orv::agent::srvtest
