// The tray window in a user's session, and the keeper's sessions and tray
// processes: the Windows calls behind traytext.h and traykeeper.h.
#include <windows.h>
#include <shellapi.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <orv_build_config.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "internal/orvhost/statusfile.h"
#include "internal/orvhost/tray.h"
#include "internal/orvhost/traykeeper.h"
#include "internal/orvhost/traytext.h"
#include "internal/sys/env.h"
#include "internal/sys/process.h"
#include "internal/sys/win32/winstr.h"

namespace orv::host {

namespace icons {
extern const unsigned char tray[];
extern const size_t tray_size;
}  // namespace icons

namespace {

constexpr UINT kIconId = 1;
constexpr UINT kCallbackMsg = WM_APP + 1;
constexpr UINT_PTR kTimerId = 1;
constexpr UINT kRefreshMs = 5000;
constexpr UINT kHideId = 1;
constexpr const wchar_t* kClass = L"OrvikAgentTray";

static_assert(sizeof(NOTIFYICONDATAW) == 976, "the full NOTIFYICONDATAW");
static_assert(sizeof(STARTUPINFOW) == 104, "STARTUPINFOW");

// The system's text for the last error.
std::string lastErrorText() {
  DWORD code = GetLastError();
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text =
      n ? sys::win::fromWide(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

Error lastError(const char* what) {
  return Error::make(std::string(what) + ": " + lastErrorText());
}

// (installed, running)
std::pair<bool, bool> serviceState() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return {false, false};
  SC_HANDLE svc = OpenServiceW(scm, L"orvik-agent", SERVICE_QUERY_STATUS);
  if (!svc) {
    CloseServiceHandle(scm);
    return {false, false};
  }
  SERVICE_STATUS st{};
  bool ok = QueryServiceStatus(svc, &st) != 0;
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return {true, ok && st.dwCurrentState == SERVICE_RUNNING};
}

struct TrayApp {
  HWND wnd = nullptr;
  HICON icon = nullptr;
  HICON warn = nullptr;
  std::string statusPath;
  bool de = false;
  TrayModel model;  // pid, added, tip, warning shown
  bool hide = false;
  UINT taskbarMsg = 0;

  TrayView view() {
    TrayView v;
    v.version = ORVIK_VERSION;
    auto [installed, running] = serviceState();
    v.installed = installed;
    v.running = running;
    if (!running) return v;
    auto st = readStatus(statusPath);
    if (!st || st->Version.empty()) return v;
    // The file is another process's: only clean, short texts are shown.
    std::string version = trayVersionText(st->Version);
    if (version.empty()) return v;
    v.version = version;
    v.started = st->Started;
    v.lastPoll = st->LastRequest;
    v.latest = trayVersionText(st->Latest);
    v.pid = st->PID;
    return v;
  }

  bool notify(DWORD msg, const std::u16string& text, HICON ic) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = wnd;
    nid.uID = kIconId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kCallbackMsg;
    nid.hIcon = ic;
    size_t n = std::min(text.size(), kTrayTipMax);
    for (size_t i = 0; i < n; ++i) nid.szTip[i] = wchar_t(text[i]);
    nid.szTip[n] = 0;
    return Shell_NotifyIconW(msg, &nid) != 0;
  }

  bool refresh() {
    TrayModel::Step st = model.refresh(view(), de, static_cast<int64_t>(std::time(nullptr)),
                                       systemLocalTime(), warn != nullptr);
    if (st.quit) return false;
    HICON ic = st.warn ? warn : icon;
    if (st.op == TrayModel::Op::Add) model.done(st, notify(NIM_ADD, st.tip, ic));
    if (st.op == TrayModel::Op::Modify) model.done(st, notify(NIM_MODIFY, st.tip, ic));
    return true;
  }

  void quit() {
    if (model.added()) {
      notify(NIM_DELETE, model.tip(), nullptr);
      model.removed();
    }
    PostQuitMessage(0);
  }

  void menu() {
    TrayText t = trayLines(view(), de, static_cast<int64_t>(std::time(nullptr)), systemLocalTime());
    HMENU m = CreatePopupMenu();
    if (!m) return;
    for (const std::string& line : t.lines) {
      auto w = sys::win::toWide(line);
      AppendMenuW(m, MF_STRING | MF_DISABLED, 0, w ? w->c_str() : L"?");
    }
    AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(m, MF_STRING, kHideId, de ? L"Symbol ausblenden" : L"Hide icon");
    POINT pt{};
    GetCursorPos(&pt);
    SetForegroundWindow(wnd);
    UINT chosen =
        UINT(TrackPopupMenu(m, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN,
                            pt.x, pt.y, 0, wnd, nullptr));
    PostMessageW(wnd, WM_NULL, 0, 0);
    if (chosen == kHideId) {
      hide = true;
      quit();
    }
    DestroyMenu(m);
  }
};

TrayApp* app = nullptr;  // the tray's one thread owns it

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (app) {
    if (msg == kCallbackMsg) {
      UINT ev = LOWORD(lp);
      if (ev == WM_LBUTTONUP || ev == WM_RBUTTONUP) app->menu();
      return 0;
    }
    if (msg == WM_TIMER) {
      if (!app->refresh()) app->quit();
      return 0;
    }
    if (app->taskbarMsg != 0 && msg == app->taskbarMsg) {
      app->model.taskbarRestarted();
      app->refresh();
      return 0;
    }
    if (msg == WM_DESTROY) {
      app->quit();
      return 0;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// A handle that closes itself.
struct Closer {
  HANDLE h = nullptr;
  ~Closer() {
    if (h) CloseHandle(h);
  }
};

class WinTrayProc : public TrayProc {
 public:
  explicit WinTrayProc(HANDLE h) : h_(h) {}
  ~WinTrayProc() override { CloseHandle(h_); }
  bool alive() override { return WaitForSingleObject(h_, 0) == WAIT_TIMEOUT; }
  std::optional<uint32_t> exitCode() override {
    DWORD code = 0;
    if (!GetExitCodeProcess(h_, &code)) return std::nullopt;
    return code;
  }
  void terminate(uint32_t code) override { TerminateProcess(h_, code); }
  void wait(Duration limit) override {
    WaitForSingleObject(
        h_, DWORD(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  }

 private:
  HANDLE h_;
};

class WinSessions : public TraySessions {
 public:
  std::set<uint32_t> activeSessions() override {
    std::set<uint32_t> out;
    WTS_SESSION_INFOW* list = nullptr;
    DWORD n = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &n)) return out;
    for (DWORD i = 0; i < n; ++i)
      if (list[i].SessionId != 0 && list[i].State == WTSActive) out.insert(list[i].SessionId);
    WTSFreeMemory(list);
    return out;
  }

  Result<std::unique_ptr<TrayProc>> spawnTray(uint32_t session, const std::string& exe) override {
    Closer token;
    if (!WTSQueryUserToken(session, &token.h)) return fail(lastError("WTSQueryUserToken"));
    void* envBlock = nullptr;
    if (!CreateEnvironmentBlock(&envBlock, token.h, FALSE)) envBlock = nullptr;
    struct EnvFree {
      void* p;
      ~EnvFree() {
        if (p) DestroyEnvironmentBlock(p);
      }
    } envFree{envBlock};
    auto app16 = sys::win::toWide(exe);
    auto line16 = sys::win::toWide(sys::windowsCommandLine(exe, {"tray"}));
    if (!app16 || !line16) return fail(std::string("tray: program path is not valid UTF-8"));
    std::wstring line = *line16;  // CreateProcess may write into it
    wchar_t desktop[] = L"winsta0\\default";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.lpDesktop = desktop;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessAsUserW(token.h, app16->c_str(), line.data(), nullptr, nullptr, FALSE,
                              CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, envBlock, nullptr, &si,
                              &pi))
      return fail(lastError("CreateProcessAsUser"));
    CloseHandle(pi.hThread);
    return std::unique_ptr<TrayProc>(std::make_unique<WinTrayProc>(pi.hProcess));
  }
};

}  // namespace

std::shared_ptr<TraySessions> systemTraySessions() { return std::make_shared<WinSessions>(); }

int trayCommand(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fputs("usage: orvik-agent tray\n", stderr);
    return 2;
  }
  // All window work happens on this thread.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\orvik-agent-tray");
  if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return 3;
  }
  Closer mutexCloser{mutex};

  TrayApp a;
  a.statusPath = statusPath(sys::selfPath());
  a.de = (GetUserDefaultUILanguage() & 0x3FF) == LANG_GERMAN;
  a.icon = CreateIconFromResourceEx(const_cast<PBYTE>(icons::tray), DWORD(icons::tray_size), TRUE,
                                    0x00030000, GetSystemMetrics(SM_CXSMICON),
                                    GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR);
  if (!a.icon) a.icon = LoadIconW(nullptr, IDI_APPLICATION);
  a.warn = LoadIconW(nullptr, IDI_WARNING);

  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = wndProc;
  wc.hInstance = inst;
  wc.lpszClassName = kClass;
  if (!RegisterClassExW(&wc)) {
    std::fprintf(stderr, "orvik-agent: tray: window class: %s\n", lastErrorText().c_str());
    return 1;
  }
  a.wnd = CreateWindowExW(0, kClass, kClass, 0, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
  if (!a.wnd) {
    std::fprintf(stderr, "orvik-agent: tray: window: %s\n", lastErrorText().c_str());
    return 1;
  }
  a.taskbarMsg = RegisterWindowMessageW(L"TaskbarCreated");
  app = &a;
  a.refresh();
  SetTimer(a.wnd, kTimerId, kRefreshMs, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  app = nullptr;
  return a.hide ? 0 : 1;
}

}  // namespace orv::host
