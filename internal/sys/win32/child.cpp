#include "internal/sys/child.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "internal/sys/process.h"
#include "internal/sys/win32/unique_handle.h"
#include "internal/sys/win32/winstr.h"

namespace orv::sys {

namespace {

using Handle = UniqueHandle;

Error winErr(const std::string& what, DWORD code) {
  return Error::make(what + ": " + win::errText(code));
}

// Creation time in 100-ns units since 1601; false when it cannot be read.
bool processStart(DWORD pid, int64_t& at) {
  Handle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!p) return false;
  FILETIME c, e, k, u;
  if (!GetProcessTimes(p.get(), &c, &e, &k, &u)) return false;
  uint64_t t = (static_cast<uint64_t>(c.dwHighDateTime) << 32) | c.dwLowDateTime;
  // Only compared, so the 1601 to 1970 shift (which would overflow in
  // nanoseconds for old times) is left out.
  at = static_cast<int64_t>(t);
  return true;
}

// Ends every descendant of pid (not pid itself), deepest and latest first.
// Used when the child could not be put into a job.
void killTree(DWORD pid) {
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return;
  std::multimap<DWORD, DWORD> children;
  PROCESSENTRY32W pe = {};
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap.get(), &pe); ok; ok = Process32NextW(snap.get(), &pe)) {
    if (pe.th32ProcessID == 0 || pe.th32ProcessID == pe.th32ParentProcessID) continue;
    children.emplace(pe.th32ParentProcessID, pe.th32ProcessID);
  }
  std::vector<DWORD> queue{pid}, listed;
  std::map<DWORD, bool> seen{{pid, true}};
  for (size_t qi = 0; qi < queue.size() && listed.size() < 1024; ++qi) {
    DWORD p = queue[qi];
    int64_t pStart;
    if (!processStart(p, pStart)) continue;
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      DWORD c = it->second;
      if (seen.count(c)) continue;
      int64_t cStart;
      // A child older than its parent holds a reused process id.
      if (!processStart(c, cStart) || cStart < pStart) continue;
      seen[c] = true;
      listed.push_back(c);
      queue.push_back(c);
    }
  }
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    Handle h(OpenProcess(PROCESS_TERMINATE, FALSE, *it));
    if (h) TerminateProcess(h.get(), 1);
  }
}

// A kill-on-close job; null when the system does not give one.
HANDLE newKillJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = {};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

std::atomic<unsigned> pipeSerial{0};

// An overlapped read end (ours) and an inheritable write end (the child's).
// Anonymous pipes cannot be read with overlapped I/O, so a uniquely named
// single-instance pipe that refuses remote clients stands in.
Error makePipe(Handle& readEnd, Handle& writeEnd) {
  std::wstring name = L"\\\\.\\pipe\\orvik-agent-child-" + std::to_wstring(GetCurrentProcessId()) +
                      L"-" + std::to_wstring(pipeSerial.fetch_add(1)) + L"-" +
                      std::to_wstring(GetTickCount64());
  HANDLE r = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr);
  if (r == INVALID_HANDLE_VALUE) return winErr("pipe", GetLastError());
  readEnd.reset(r);
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE w = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr);
  if (w == INVALID_HANDLE_VALUE) return winErr("pipe", GetLastError());
  writeEnd.reset(w);
  return {};
}

struct PipeReader {
  Handle pipe;
  Handle event;
  OVERLAPPED ov = {};
  uint8_t chunk[16384];
  Bytes* buf = nullptr;
  bool* cut = nullptr;
  size_t cap = 0;
  bool eof = true;
  bool pending = false;

  void take(DWORD n) {
    size_t room = buf->size() < cap ? cap - buf->size() : 0;
    size_t keep = std::min<size_t>(room, n);
    buf->insert(buf->end(), chunk, chunk + keep);
    if (keep < n) *cut = true;
  }
  // Starts one read. Even a read that completes at once is collected
  // through its event, so a child that writes without pause cannot keep the
  // loop from the exit, the cancel and the deadline.
  void start() {
    if (eof || pending) return;
    ResetEvent(event.get());
    ov = {};
    ov.hEvent = event.get();
    DWORD n = 0;
    if (ReadFile(pipe.get(), chunk, sizeof chunk, &n, &ov)) {
      pending = true;
      return;
    }
    DWORD e = GetLastError();
    if (e == ERROR_IO_PENDING || e == ERROR_MORE_DATA) {
      pending = true;
      return;
    }
    eof = true;  // broken pipe (all writers gone) or a read failure
  }
  // The pending read completed (its event is set).
  void complete() {
    DWORD n = 0;
    pending = false;
    if (GetOverlappedResult(pipe.get(), &ov, &n, FALSE)) {
      take(n);
    } else if (GetLastError() != ERROR_MORE_DATA) {
      eof = true;
      return;
    } else {
      take(n);
    }
    start();
  }
  void stop() {
    if (pending) {
      CancelIoEx(pipe.get(), &ov);
      DWORD n = 0;
      if (GetOverlappedResult(pipe.get(), &ov, &n, TRUE)) take(n);
      pending = false;
    }
    eof = true;
  }
};

std::wstring envBlock(const std::vector<std::string>& env) {
  std::wstring b;
  for (const auto& e : env) {
    auto w = win::toWide(e);
    if (!w || w->empty() || w->find(L'\0') != std::wstring::npos) continue;
    b += *w;
    b += L'\0';
  }
  if (b.empty()) b += L'\0';
  b += L'\0';
  return b;
}

// Handles become inheritable only while this lock is held, so two children
// started at the same time never inherit each other's pipes.
std::mutex inheritMu;

}  // namespace

ChildResult runChild(const Context& ctx, const ChildSpec& spec) {
  ChildResult r;
  if (ctx.done()) {
    r.err = ctx.err();
    return r;
  }
  auto app = win::widePath("start", spec.program);
  if (!app) {
    r.err = app.error();
    return r;
  }
  std::string line =
      spec.commandLine.empty() ? windowsCommandLine(spec.program, spec.args) : spec.commandLine;
  auto wline = win::toWide(line);
  if (!wline) {
    r.err = Error::make("start " + spec.program + ": command line is not valid UTF-8");
    return r;
  }
  std::optional<std::wstring> wdir;
  if (!spec.dir.empty()) {
    auto d = win::widePath("start", spec.dir);
    if (!d) {
      r.err = d.error();
      return r;
    }
    wdir = *d;
  }
  std::wstring envW;
  if (spec.env) envW = envBlock(*spec.env);

  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &sa, OPEN_EXISTING, 0, nullptr));
  if (!nul) {
    r.err = winErr("open NUL", GetLastError());
    return r;
  }
  PipeReader outR, errR;
  Handle outW, errW;
  auto setup = [&](PipeReader& pr, Handle& w, Bytes* buf, bool* cut, size_t cap) -> bool {
    if (Error e = makePipe(pr.pipe, w)) {
      r.err = e;
      return false;
    }
    pr.event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!pr.event) {
      r.err = winErr("event", GetLastError());
      return false;
    }
    pr.buf = buf;
    pr.cut = cut;
    pr.cap = cap;
    pr.eof = false;
    return true;
  };
  HANDLE childOut = nul.get(), childErr = nul.get();
  if (spec.stdoutMode == ChildOut::Capture) {
    if (!setup(outR, outW, &r.out, &r.outCut, spec.stdoutCap)) return r;
    childOut = outW.get();
  }
  if (spec.stderrMode == ChildOut::Capture) {
    if (!setup(errR, errW, &r.errOut, &r.errCut, spec.stderrCap)) return r;
    childErr = errW.get();
  } else if (spec.stderrMode == ChildOut::ToStdout) {
    childErr = childOut;
  }

  Handle cancelEv(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancelEv) {
    r.err = winErr("event", GetLastError());
    return r;
  }
  Handle job(newKillJob());

  STARTUPINFOEXW si = {};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  if (spec.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = childOut;
  si.StartupInfo.hStdError = childErr;

  // Only the three standard handles are inherited where the system lets us
  // name them.
  std::vector<HANDLE> inherit{nul.get()};
  for (HANDLE h : {childOut, childErr})
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  std::vector<uint8_t> attrBuf;
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  bool haveAttr = false;
  if (attrSize) {
    attrBuf.resize(attrSize);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (InitializeProcThreadAttributeList(list, 1, 0, &attrSize)) {
      if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                    inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
        si.lpAttributeList = list;
        haveAttr = true;
      } else {
        DeleteProcThreadAttributeList(list);
      }
    }
  }

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | spec.extraFlags;
  if (spec.hideWindow) flags |= CREATE_NO_WINDOW;
  if (haveAttr) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (job) flags |= CREATE_SUSPENDED;

  PROCESS_INFORMATION pi = {};
  BOOL ok;
  DWORD startErr = 0;
  {
    std::lock_guard<std::mutex> lk(inheritMu);
    ok = CreateProcessW(app->c_str(), wline->data(), nullptr, nullptr, TRUE, flags,
                        spec.env ? envW.data() : nullptr, wdir ? wdir->c_str() : nullptr,
                        &si.StartupInfo, &pi);
    if (!ok) startErr = GetLastError();
    // Our copies of the child's ends go at once, so the pipes end with the
    // child's (and its descendants') last handle.
    nul.reset();
    outW.reset();
    errW.reset();
  }
  if (haveAttr) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) {
    r.err = winErr("start " + spec.program, startErr);
    return r;
  }
  r.started = true;
  Handle proc(pi.hProcess), thread(pi.hThread);

  if (job) {
    r.inJob = AssignProcessToJobObject(job.get(), proc.get()) != 0;
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      DWORD e = GetLastError();
      TerminateProcess(proc.get(), 1);
      WaitForSingleObject(proc.get(), INFINITE);
      r.err = winErr("resume", e);
      return r;
    }
    if (!r.inJob) job.reset();
  }
  thread.reset();

  auto kill = [&] {
    if (r.inJob) TerminateJobObject(job.get(), 1);
    killTree(pi.dwProcessId);
    TerminateProcess(proc.get(), 1);
  };

  auto reg = ctx.onCancel([ev = cancelEv.get()] { SetEvent(ev); });
  outR.start();
  errR.start();

  bool exited = false;
  std::optional<SteadyClock::time_point> drainUntil;
  for (;;) {
    if (!exited && !r.killed && ctx.done()) {
      r.killed = true;
      kill();
      drainUntil = SteadyClock::now() + spec.drainWait;
    }
    bool pipesOpen = !outR.eof || !errR.eof;
    if (exited && !pipesOpen) break;
    if (exited && drainUntil && SteadyClock::now() >= *drainUntil) break;

    HANDLE hs[4];
    DWORD n = 0;
    int iProc = -1, iCancel = -1, iOut = -1, iErr = -1;
    if (!exited) hs[iProc = n++] = proc.get();
    if (!exited && !r.killed) hs[iCancel = n++] = cancelEv.get();
    if (outR.pending) hs[iOut = n++] = outR.event.get();
    if (errR.pending) hs[iErr = n++] = errR.event.get();
    DWORD timeout = INFINITE;
    auto until = [&](SteadyClock::time_point at) {
      auto now = SteadyClock::now();
      DWORD ms =
          at <= now
              ? 0
              : static_cast<DWORD>(std::min<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1,
                    3600 * 1000));
      timeout = std::min(timeout, ms);
    };
    if (!r.killed && !exited && ctx.deadline()) until(*ctx.deadline());
    if (drainUntil) until(*drainUntil);
    if (n == 0) {
      // Nothing to wait for but the drain time: the pipes ended without a
      // pending read, which leaves only the exit (handled above).
      if (exited) break;
    }
    DWORD w = WaitForMultipleObjects(n, hs, FALSE, timeout);
    if (w == WAIT_FAILED) {
      r.err = winErr("wait", GetLastError());
      kill();
      WaitForSingleObject(proc.get(), INFINITE);
      outR.stop();
      errR.stop();
      return r;
    }
    if (w == WAIT_TIMEOUT) continue;
    int i = static_cast<int>(w - WAIT_OBJECT_0);
    if (i == iProc) {
      exited = true;
      // Whatever the child left behind ends with it.
      if (r.inJob) TerminateJobObject(job.get(), 0);
      if (!drainUntil) drainUntil = SteadyClock::now() + spec.drainWait;
    } else if (i == iOut) {
      outR.complete();
    } else if (i == iErr) {
      errR.complete();
    }
    // iCancel: the loop's top sees ctx.done().
  }
  outR.stop();
  errR.stop();

  DWORD code = 0;
  if (GetExitCodeProcess(proc.get(), &code))
    r.exitCode = code;
  else if (!r.err)
    r.err = winErr("exit code", GetLastError());
  if (r.killed) r.exitCode = 1;
  return r;
}

}  // namespace orv::sys

namespace orv::sys {

std::vector<std::string> environList() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) out.push_back(win::fromWide(p));
  FreeEnvironmentStringsW(block);
  return out;
}

std::string windowsDir() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetSystemWindowsDirectoryW(buf, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return {};
  return win::fromWide(std::wstring_view(buf, n));
}

std::string systemSearchPath(const std::string& winDir) {
  return winDir + "\\System32;" + winDir + ";" + winDir + "\\System32\\Wbem;" + winDir +
         "\\System32\\WindowsPowerShell\\v1.0";
}

unsigned oemCodePage() { return GetOEMCP(); }

std::optional<std::string> fromCodePage(unsigned cp, ByteView in) {
  if (cp == 0 || in.empty() || in.size() > 16777216) return std::nullopt;
  auto src = reinterpret_cast<const char*>(in.data());
  int n = MultiByteToWideChar(cp, 0, src, static_cast<int>(in.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(cp, 0, src, static_cast<int>(in.size()), w.data(), n) != n)
    return std::nullopt;
  return win::fromWide(w);
}

}  // namespace orv::sys
