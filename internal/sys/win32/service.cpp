#include <windows.h>
#include <tlhelp32.h>

#include <mutex>

#include "internal/sys/service.h"
#include "internal/sys/win32/winstr.h"

namespace orv::sys {

namespace {

// One service per process: the dispatcher's callbacks reach it through these.
std::mutex gMu;
ServiceHandler* gHandler = nullptr;
std::wstring gName;
SERVICE_STATUS_HANDLE gStatus = nullptr;
DWORD gCheckPoint = 0;

void report(const ServiceReport& s) {
  std::lock_guard lk(gMu);
  if (!gStatus) return;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = s.state;
  st.dwControlsAccepted = s.accepts;
  st.dwWin32ExitCode = s.win32Exit;
  st.dwServiceSpecificExitCode = s.specificExit;
  st.dwWaitHint = s.waitHintMs;
  // Pending states count their progress; the others carry none.
  bool pending = s.state == SERVICE_START_PENDING || s.state == SERVICE_STOP_PENDING;
  st.dwCheckPoint = pending ? ++gCheckPoint : 0;
  if (!pending) gCheckPoint = 0;
  SetServiceStatus(gStatus, &st);
}

DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID) {
  ServiceHandler* h;
  {
    std::lock_guard lk(gMu);
    h = gHandler;
  }
  if (h) h->control(control);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE sh = RegisterServiceCtrlHandlerExW(gName.c_str(), onControl, nullptr);
  if (!sh) return;
  ServiceHandler* h;
  {
    std::lock_guard lk(gMu);
    gStatus = sh;
    h = gHandler;
  }
  ServiceExit r = h->execute(report);
  ServiceReport fin;
  fin.state = SERVICE_STOPPED;
  fin.win32Exit = r.specific ? ERROR_SERVICE_SPECIFIC_ERROR : r.code;
  fin.specificExit = r.specific ? r.code : 0;
  report(fin);
}

bool sameName(const wchar_t* a, const wchar_t* b) { return lstrcmpiW(a, b) == 0; }

}  // namespace

Result<bool> startedByServiceManager() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return fail(Error::make(win::errText(GetLastError())));
  DWORD self = GetCurrentProcessId(), parent = 0;
  bool found = false;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
    if (pe.th32ProcessID == self) {
      parent = pe.th32ParentProcessID;
      found = true;
      break;
    }
  }
  bool service = false;
  if (found) {
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
      if (pe.th32ProcessID == parent) {
        service = sameName(pe.szExeFile, L"services.exe");
        break;
      }
    }
  }
  CloseHandle(snap);
  if (!found) return fail("own process not in the process list");
  return service;
}

void eventLogError(const std::string& source, const std::string& text) {
  auto src = win::toWide(source);
  auto msg = win::toWide(text);
  if (!src || !msg) return;
  HANDLE h = RegisterEventSourceW(nullptr, src->c_str());
  if (!h) return;
  const wchar_t* strings[1] = {msg->c_str()};
  ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(h);
}

Error runServiceDispatcher(const std::string& name, ServiceHandler& handler) {
  auto w = win::toWide(name);
  if (!w) return Error::make("service name is not valid UTF-8");
  {
    std::lock_guard lk(gMu);
    gHandler = &handler;
    gName = *w;
  }
  SERVICE_TABLE_ENTRYW table[2] = {{gName.data(), serviceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  DWORD code = GetLastError();
  {
    std::lock_guard lk(gMu);
    gHandler = nullptr;
    gStatus = nullptr;
  }
  if (!ok) return Error::make(win::errText(code));
  return {};
}

}  // namespace orv::sys
