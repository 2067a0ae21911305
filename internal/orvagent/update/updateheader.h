// The signed header in front of an update file: its framing, every check
// it must pass, the message its signature covers, and the built-in release
// keys that may sign it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/orvproto/report.h"

namespace orv::agent {

inline constexpr size_t kMaxUpdateHeader = 4096;
inline constexpr int64_t kMaxUpdateSize = 64 * 1024 * 1024;
inline constexpr std::string_view kUpdateOS = "windows";
inline constexpr std::string_view kUpdateArch = "amd64";

// Release keys: base64 forms of 32-byte Ed25519 public keys separated by
// commas, blanks or line feeds. An empty text gives no keys (updates off).
Result<std::vector<Bytes>> ParseReleaseKeys(std::string_view text);

// Reads a source through a buffer of a fixed size, so that what follows the
// header stays for the body. read gives the number of bytes, 0 at the end.
class BufReader {
 public:
  using ReadFn = std::function<Result<size_t>(std::span<uint8_t>)>;
  explicit BufReader(ReadFn read, size_t size = 4096) : read_(std::move(read)), buf_(size) {}

  // One byte; nullopt at the end of the input.
  Result<std::optional<uint8_t>> byte();
  // Up to out.size() bytes (fewer when the buffer runs dry); 0 at the end.
  Result<size_t> read(std::span<uint8_t> out);

 private:
  Error fill();
  ReadFn read_;
  Bytes buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

// The header line (at most 4096 bytes before its line feed) as a JSON
// object. Fails with "header incomplete", "header too large" or "header is
// not valid JSON"; nothing after the line feed is taken from the reader.
Result<proto::UpdateHeader> readUpdateHeader(BufReader& r);

// All checks of a header, the first failure wins: release keys present,
// platform, size, digest form, version form, newer than running, signature
// form, then the signature by one of the keys.
Error checkUpdateHeader(std::string_view running, const std::vector<Bytes>& releaseKeys,
                        const proto::UpdateHeader& h);

// The bytes the release signature covers:
// "orvik-agent\n" version "\n" os "/" arch "\n" sha256 "\n".
std::string signedMessage(const proto::UpdateHeader& h);

// Whether sig (64 bytes) is key's (32 bytes) Ed25519 signature of msg.
bool verifyRelease(ByteView key, ByteView msg, ByteView sig);

}  // namespace orv::agent
