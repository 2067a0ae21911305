// What the service's logs need from the system: files opened for appending,
// standard error turned into a pipe, and a file for fatal failure reports.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orv::sys {

// A file written only at its end; created with mode 0600 when missing
// (Windows: the directory's inherited access list). Closed when destroyed.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile() { close(); }
  AppendFile(AppendFile&& o) noexcept : h_(o.h_) { o.h_ = -1; }
  AppendFile& operator=(AppendFile&& o) noexcept {
    if (this != &o) {
      close();
      h_ = o.h_;
      o.h_ = -1;
    }
    return *this;
  }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // truncate: the file starts empty.
  static Result<AppendFile> open(const std::string& path, bool truncate);
  bool isOpen() const { return h_ != -1; }
  Result<uint64_t> size() const;
  // The number of bytes written (all of data unless the write failed).
  Result<size_t> write(ByteView data);
  void close();

 private:
  intptr_t h_ = -1;
};

// Standard error of this process (the system's handle and the C runtime's
// stream) becomes the write end of a new pipe. Neither end is inherited by
// child processes, so a child can never keep the pipe open.
class StderrPipe {
 public:
  virtual ~StderrPipe() = default;
  // Reads what was written; 0 once the write end is closed and all was read.
  virtual Result<size_t> read(uint8_t* buf, size_t n) = 0;
  // Closes the write end; standard error then goes to the null device.
  virtual void closeWriteEnd() = 0;
};
Result<std::unique_ptr<StderrPipe>> redirectStderr();

// Fatal failures of the process (an uncaught exception, a crash, an abort)
// write a short report to this file (appended, created with mode 0600) as
// well as to standard error. Stays set until the process ends.
Error setCrashLog(const std::string& path);

namespace detail {
// What the terminate handlers report: "uncaught exception", with what() of
// the exception in flight when there is one.
inline std::string uncaughtExceptionText() {
  std::string what = "uncaught exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what += ": ";
      what += x.what();
    } catch (...) {
    }
  }
  return what;
}
}  // namespace detail

}  // namespace orv::sys
