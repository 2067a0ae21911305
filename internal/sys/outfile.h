// A new file written piece by piece (a received program file, too large to
// hold in memory), and hard links.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orv::sys {

class OutFile {
 public:
  OutFile() = default;
  ~OutFile();
  OutFile(OutFile&& o) noexcept;
  OutFile& operator=(OutFile&& o) noexcept;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  // Creates path, which must not exist yet (links are not followed),
  // readable and writable by the owner only.
  static Result<OutFile> create(const std::string& path);

  const std::string& path() const { return path_; }
  bool open() const;
  Error write(ByteView data);
  // POSIX mode bits; on Windows only the read-only attribute follows from them.
  Error setMode(uint32_t mode);
  // Flushes the data to the disk.
  Error sync();
  Error close();

 private:
  std::string path_;
#ifdef _WIN32
  void* h_ = nullptr;  // HANDLE; null when closed
#else
  int fd_ = -1;
#endif
};

// A second name for an existing file, in the same volume.
Error hardLink(const std::string& existing, const std::string& newPath);

}  // namespace orv::sys
