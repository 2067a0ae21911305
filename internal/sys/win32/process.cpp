#include <windows.h>

#include "internal/sys/process.h"
#include "internal/sys/win32/unique_handle.h"
#include "internal/sys/win32/winstr.h"

namespace orv::sys {

Error startDetached(const std::string& exe, const std::vector<std::string>& args) {
  auto app = win::toWide(exe);
  auto cmd = win::toWide(windowsCommandLine(exe, args));
  if (!app || !cmd) return Error::make("start " + exe + ": not valid UTF-8");
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(app->c_str(), cmd->data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi))
    return Error::make("start " + exe + ": " + win::errText(GetLastError()));
  // Not waited for: both handles go at once.
  UniqueHandle thread(pi.hThread), process(pi.hProcess);
  return {};
}

int64_t processId() { return GetCurrentProcessId(); }

}  // namespace orv::sys
