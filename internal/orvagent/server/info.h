// The `info` answer: what the agent is, the host it runs on and which
// report sections it can produce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/sys/hostinfo.h"

namespace orv::agent {

inline constexpr size_t kInfoAnswerLimit = 64 * 1024;

struct Info {
  int64_t V = 1;
  std::string Agent = "orvik-agent";
  std::string Version;
  std::string OS = "windows";
  std::string Arch = "amd64";
  std::string Hostname;
  std::string Platform;           // omitted when empty
  std::string Kernel;             // omitted when empty
  std::vector<std::string> Caps;  // omitted when empty
  int64_t BootTime = 0;           // Unix seconds; omitted when 0
};

Result<std::string> encodeJSON(const Info& info);

// The product name as the host should be called: "Windows" when empty, the
// Windows 10 name of a Windows 11 workstation (build 22000 and up)
// corrected, the display version appended, cleaned to 100 bytes.
std::string windowsName(std::string productName, std::string displayVersion, uint32_t build,
                        uint8_t productType);

// Hostname, Platform, Kernel and BootTime from the host's facts; nowUnix is
// the current time in Unix milliseconds.
void fillHostInfo(Info& info, const sys::HostFacts& facts, int64_t nowUnixMs);

}  // namespace orv::agent
