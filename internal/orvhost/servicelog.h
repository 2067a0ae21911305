// The service's log files: standard error piped into a size-limited
// agent.log (one older generation kept as agent.log.1), and crash.log for
// fatal failure reports.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/sys/logfile.h"

namespace orv::host {

inline constexpr size_t kLogMax = 1048576;

// Never grows a file past max by a write that would cross it (a single
// larger write into an empty file is written whole) and never splits a
// record: the old file becomes agent.log.1 and the write starts a new one.
class RotLog {
 public:
  explicit RotLog(std::string path, size_t max = kLogMax);
  ~RotLog();
  // Always reports all of data as written: logging never fails the agent.
  // Records that cannot be written are dropped; the next write tries again.
  size_t Write(ByteView data);
  void close();

 private:
  // Moves the current file aside; false when that did not happen (the file
  // then stays in use and is appended to).
  bool rotate();

  std::mutex mu_;
  std::string path_;
  size_t max_;
  sys::AppendFile f_;
  uint64_t size_ = 0;
};

// Passes bytes on in whole lines, so that a record that reaches the pipe in
// pieces still reaches the log in one write. A run of max bytes without a
// line end is passed on as it is.
class LineJoiner {
 public:
  explicit LineJoiner(std::function<void(ByteView)> out, size_t max = 65536);
  void add(ByteView p);
  void flush();

 private:
  std::function<void(ByteView)> out_;
  size_t max_;
  Bytes pending_;
};

// Sets up the log redirection and the crash log in dir (nothing when the
// directory could not be prepared, dirErr set). The close function flushes
// and ends the redirection; only its first call acts, and it waits a few
// seconds at most for the last records to reach the file.
std::function<void()> serviceLog(const std::string& dir, const Error& dirErr);

}  // namespace orv::host
