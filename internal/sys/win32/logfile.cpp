#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "internal/sys/logfile.h"
#include "internal/sys/win32/winstr.h"

namespace orv::sys {

using win::errText;

namespace {

HANDLE raw(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Opened for appending only; a link in its place is refused, not followed.
Result<HANDLE> openAppend(const std::string& path, DWORD disposition) {
  auto w = win::widePath("open", path);
  if (!w) return fail(w.error());
  HANDLE h =
      CreateFileW(w->c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win::pathErr("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!GetFileInformationByHandle(h, &fi) ||
      (fi.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    CloseHandle(h);
    return fail(Error::make("open " + path + ": not a regular file"));
  }
  return h;
}

}  // namespace

Result<AppendFile> AppendFile::open(const std::string& path, bool truncate) {
  auto h = openAppend(path, OPEN_ALWAYS);
  if (!h) return fail(h.error());
  if (truncate) {
    // FILE_APPEND_DATA cannot truncate; the file is made empty through a
    // second handle opened on the same, already examined file.
    FILE_END_OF_FILE_INFO eof{};
    HANDLE t = ReOpenFile(*h, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          FILE_FLAG_OPEN_REPARSE_POINT);
    bool ok = t != INVALID_HANDLE_VALUE &&
              SetFileInformationByHandle(t, FileEndOfFileInfo, &eof, sizeof eof);
    DWORD code = GetLastError();
    if (t != INVALID_HANDLE_VALUE) CloseHandle(t);
    if (!ok) {
      CloseHandle(*h);
      return fail(win::pathErr("truncate", path, code));
    }
  }
  AppendFile f;
  f.h_ = reinterpret_cast<intptr_t>(*h);
  return f;
}

Result<uint64_t> AppendFile::size() const {
  LARGE_INTEGER n{};
  if (!GetFileSizeEx(raw(h_), &n)) return fail(Error::make(errText(GetLastError())));
  return static_cast<uint64_t>(n.QuadPart);
}

Result<size_t> AppendFile::write(ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 20));
    DWORD n = 0;
    if (!WriteFile(raw(h_), data.data() + done, chunk, &n, nullptr) || n == 0) {
      if (done > 0) return done;
      return fail(Error::make(errText(GetLastError())));
    }
    done += n;
  }
  return done;
}

void AppendFile::close() {
  if (h_ != -1) CloseHandle(raw(h_));
  h_ = -1;
}

namespace {

class WinPipe : public StderrPipe {
 public:
  WinPipe(HANDLE r, int wfd) : r_(r), wfd_(wfd) {}
  ~WinPipe() override {
    closeWriteEnd();
    CloseHandle(r_);
  }
  Result<size_t> read(uint8_t* buf, size_t n) override {
    DWORD got = 0;
    if (!ReadFile(r_, buf, static_cast<DWORD>(std::min<size_t>(n, 1 << 20)), &got, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE) return size_t(0);
      return fail(Error::make(errText(code)));
    }
    return static_cast<size_t>(got);
  }
  void closeWriteEnd() override {
    if (wfd_ < 0) return;
    std::fflush(stderr);
    // Every copy of the write end goes: the C runtime's descriptor 2, the
    // process's standard error handle and the descriptor made for it.
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    int nfd = nul != INVALID_HANDLE_VALUE
                  ? _open_osfhandle(reinterpret_cast<intptr_t>(nul), _O_WRONLY | _O_BINARY)
                  : -1;
    int sfd = _fileno(stderr);
    if (nfd >= 0) {
      _dup2(nfd, 2);
      if (sfd >= 0 && sfd != 2) _dup2(nfd, sfd);
      SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
      _close(nfd);
    } else {
      _close(2);
      if (sfd >= 0 && sfd != 2) _close(sfd);
      SetStdHandle(STD_ERROR_HANDLE, nullptr);
    }
    _close(wfd_);
    wfd_ = -1;
  }

 private:
  HANDLE r_;
  int wfd_;
};

HANDLE gCrash = INVALID_HANDLE_VALUE;

void crashWrite(HANDLE h, const char* s) {
  if (h == INVALID_HANDLE_VALUE || !h) return;
  DWORD n = 0;
  WriteFile(h, s, static_cast<DWORD>(std::strlen(s)), &n, nullptr);
}

void crashReport(const char* what) {
  char line[512];
  SYSTEMTIME t{};
  GetLocalTime(&t);
  std::snprintf(line, sizeof line, "%04u-%02u-%02u %02u:%02u:%02u orvik-agent: fatal: %s\r\n",
                t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, what);
  crashWrite(gCrash, line);
  crashWrite(GetStdHandle(STD_ERROR_HANDLE), line);
}

LONG WINAPI onException(EXCEPTION_POINTERS* ep) {
  char what[128];
  std::snprintf(what, sizeof what, "exception 0x%08lx at %p",
                static_cast<unsigned long>(ep->ExceptionRecord->ExceptionCode),
                ep->ExceptionRecord->ExceptionAddress);
  crashReport(what);
  return EXCEPTION_CONTINUE_SEARCH;
}

void onTerminate() {
  std::string what = detail::uncaughtExceptionText();
  crashReport(what.c_str());
  TerminateProcess(GetCurrentProcess(), 255);
}

}  // namespace

Result<std::unique_ptr<StderrPipe>> redirectStderr() {
  // Not inheritable: a child started later must not hold the write end.
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = FALSE;
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return fail(Error::make(errText(GetLastError())));
  int wfd = _open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY | _O_BINARY);
  if (wfd < 0) {
    CloseHandle(r);
    CloseHandle(w);
    return fail("pipe: no descriptor");
  }
  std::fflush(stderr);
  // A process started without standard error (a service) has a C runtime
  // stream with no descriptor behind it: give it one first.
  if (_dup2(wfd, 2) != 0) {
    _close(wfd);
    CloseHandle(r);
    return fail("pipe: cannot replace standard error");
  }
#ifndef _UCRT
  // msvcrt marks that stream with descriptor -2 for good; descriptor 2 is
  // valid now, so the stream is pointed at it.
  if (_fileno(stderr) < 0) stderr->_file = 2;
#endif
  int sfd = _fileno(stderr);
  if (sfd >= 0 && sfd != 2 && _dup2(wfd, sfd) != 0) {
    _close(wfd);
    CloseHandle(r);
    return fail("pipe: cannot replace standard error");
  }
  std::clearerr(stderr);
  // Buffered: a record written and flushed as a whole leaves as one write
  // (msvcrt sends an unbuffered stream on in small pieces).
  static char buf[65536];
  std::setvbuf(stderr, buf, _IOFBF, sizeof buf);
  _setmode(2, _O_BINARY);
  // The C runtime duplicates inheritable handles: take that back.
  for (int fd : {2, sfd}) {
    if (fd < 0) continue;
    SetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), HANDLE_FLAG_INHERIT, 0);
  }
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  return std::unique_ptr<StderrPipe>(new WinPipe(r, wfd));
}

Error setCrashLog(const std::string& path) {
  auto h = openAppend(path, OPEN_ALWAYS);
  if (!h) return h.error();
  gCrash = *h;
  SetUnhandledExceptionFilter(onException);
  std::set_terminate(onTerminate);
  return {};
}

}  // namespace orv::sys
