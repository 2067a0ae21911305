// Files and directories. Paths are UTF-8 text; on Windows they are converted
// to UTF-16 and both separators work. Errors carry the operating system's
// text; a missing file is recognisable with isNotExist().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orv::sys {

// Cause of every "file does not exist" failure (ENOENT, ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND); test with isNotExist(err).
const Error& errNotExist();
bool isNotExist(const Error& e);

// The platform's path separator: '\\' on Windows, '/' elsewhere.
char pathSeparator();
// a + separator + b (no separator doubled).
std::string joinPath(const std::string& a, const std::string& b);
std::string dirName(const std::string& path);
std::string baseName(const std::string& path);
bool isAbsPath(const std::string& path);

// Whole-file read; maxBytes > 0 refuses larger files ("file too large").
Result<Bytes> readFile(const std::string& path, size_t maxBytes = 0);
// Cause of readFile's "file too large" refusal; test with err.is(...).
const Error& errFileTooLarge();

struct FileInfo {
  bool exists = false;
  bool isDir = false;
  bool isLink = false;     // a symbolic link or other reparse point (not followed)
  bool isRegular = false;  // a plain file: not a directory, link, device, pipe or socket
  uint64_t size = 0;
  int64_t mtimeUnix = 0;
  uint32_t mode = 0;  // POSIX mode bits; on Windows 0444 or 0666 from the read-only attribute
};

// Cause of the refusals of a path that is not a plain file (a link, pipe,
// directory, device or socket); test with err.is(...).
const Error& errNotPlainFile();

// A plain file opened for reading. The open follows no link in the last
// component and never waits (a named pipe or device swapped in does not
// stall the caller), and the kind is judged on the opened file itself, so
// a swap between a look-up and the open changes nothing. The refusals read
// "open <path>: is a symbolic link", "... is a named pipe (FIFO)",
// "... is a directory", "... is a device", "... is a socket".
class PlainFile {
 public:
  static Result<PlainFile> open(const std::string& path);
  PlainFile(PlainFile&&) noexcept;
  PlainFile& operator=(PlainFile&&) noexcept;
  ~PlainFile();

  // Size, time and mode of the opened file.
  const FileInfo& info() const;
  // The file's contents from the start; more than maxBytes (> 0) is the
  // "file too large" refusal. The read buffer is wiped afterwards: these
  // files hold keys.
  Result<Bytes> readAll(size_t maxBytes);

 private:
  struct Impl;
  explicit PlainFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// PlainFile::open and readAll in one.
Result<Bytes> readPlainFile(const std::string& path, size_t maxBytes);

// The atomic file write: a temporary "." + base name + ".tmp-" + random
// decimal in the target's directory, mode applied (Windows: only the
// read-only attribute follows from it), all data written, flushed to disk,
// closed and renamed over the target. On a failure of any step the temporary
// file is closed and deleted, that step's error is returned unchanged and the
// target is untouched.
Error writeFileAtomic(const std::string& path, ByteView data, uint32_t mode);

// Creates a directory and its missing parents with the given mode.
Error mkdirAll(const std::string& path, uint32_t mode);
Error removeFile(const std::string& path);
Error renameFile(const std::string& from, const std::string& to);

// Information about path itself (links not followed). A missing path gives
// exists=false and no error.
Result<FileInfo> statNoFollow(const std::string& path);

// Names in a directory (without "." and ".."), sorted.
Result<std::vector<std::string>> listDir(const std::string& path);

// Restricts a file or directory that holds secrets to its owner: on POSIX
// mode 0600 (files) or 0700 (directories); on Windows an explicit protected
// access list granting LocalSystem and Administrators full control and
// nobody else anything.
Error protectPrivate(const std::string& path, bool isDir);

// Test seam of writeFileAtomic: a hook asked before each step with the
// temporary file's path; an error it returns stands for that step's failure.
namespace detail {
enum class AtomicStep { Create, Mode, Write, Flush, Close, Rename };
using AtomicWriteHook = std::function<Error(AtomicStep, const std::string& tmpPath)>;
void setAtomicWriteHook(AtomicWriteHook hook);  // empty removes it
Error atomicStepHook(AtomicStep step, const std::string& tmpPath);
}  // namespace detail

}  // namespace orv::sys
