#include <windows.h>
#include <winsvc.h>

#include "internal/sys/svcctl.h"
#include "internal/sys/win32/winstr.h"

namespace orv::sys {

namespace {

Error lastErr() { return Error::make(win::errText(GetLastError())); }

Result<std::wstring> wide(const std::string& s) {
  auto w = win::toWide(s);
  if (!w) return fail("not valid UTF-8");
  return *w;
}

// A buffer filled by one of the Query* calls that report the size they need.
template <class Call>
Result<std::vector<BYTE>> queryBuffer(Call call) {
  std::vector<BYTE> buf(1024);
  for (int i = 0; i < 4; ++i) {
    DWORD need = 0;
    if (call(buf.data(), static_cast<DWORD>(buf.size()), &need)) return buf;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return fail(lastErr());
    buf.resize(need + 64);
  }
  return fail("buffer size keeps changing");
}

class WinService final : public Service {
 public:
  explicit WinService(SC_HANDLE h) : h_(h) {}
  ~WinService() override { CloseServiceHandle(h_); }

  Result<ServiceStatus> query() override {
    SERVICE_STATUS st = {};
    if (!QueryServiceStatus(h_, &st)) return fail(lastErr());
    return ServiceStatus{st.dwCurrentState, st.dwWin32ExitCode, st.dwServiceSpecificExitCode};
  }

  Error start() override {
    if (!StartServiceW(h_, 0, nullptr)) return lastErr();
    return {};
  }

  Error stop() override {
    SERVICE_STATUS st = {};
    if (!ControlService(h_, SERVICE_CONTROL_STOP, &st)) return lastErr();
    return {};
  }

  Result<ServiceConfig> config() override {
    auto buf = queryBuffer([&](BYTE* p, DWORD n, DWORD* need) {
      return QueryServiceConfigW(h_, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(p), n, need);
    });
    if (!buf) return fail(buf.error());
    auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf->data());
    ServiceConfig c;
    c.serviceType = q->dwServiceType;
    c.startType = q->dwStartType;
    c.errorControl = q->dwErrorControl;
    if (q->lpBinaryPathName) c.binaryPath = win::fromWide(q->lpBinaryPathName);
    if (q->lpServiceStartName) c.account = win::fromWide(q->lpServiceStartName);
    if (q->lpDisplayName) c.displayName = win::fromWide(q->lpDisplayName);
    auto d = queryBuffer([&](BYTE* p, DWORD n, DWORD* need) {
      return QueryServiceConfig2W(h_, SERVICE_CONFIG_DESCRIPTION, p, n, need);
    });
    if (d) {
      auto* sd = reinterpret_cast<SERVICE_DESCRIPTIONW*>(d->data());
      if (sd->lpDescription) c.description = win::fromWide(sd->lpDescription);
    }
    return c;
  }

  Error setConfig(const ServiceConfig& c) override {
    auto bin = wide(c.binaryPath), acc = wide(c.account), disp = wide(c.displayName);
    if (!bin || !acc || !disp) return Error::make("configuration text is not valid UTF-8");
    // A null password keeps the one stored; the dependencies and the load
    // order group stay as they are.
    if (!ChangeServiceConfigW(h_, c.serviceType, c.startType, c.errorControl, bin->c_str(), nullptr,
                              nullptr, nullptr, acc->c_str(), nullptr, disp->c_str()))
      return lastErr();
    return setDescription(c.description);
  }

  Error setDescription(const std::string& text) {
    auto d = wide(text);
    if (!d) return Error::make("description is not valid UTF-8");
    SERVICE_DESCRIPTIONW sd = {};
    sd.lpDescription = d->data();
    if (!ChangeServiceConfig2W(h_, SERVICE_CONFIG_DESCRIPTION, &sd)) return lastErr();
    return {};
  }

  Error setRecovery(uint32_t resetSeconds, const std::vector<RecoveryAction>& actions) override {
    std::vector<SC_ACTION> acts;
    for (const auto& a : actions)
      acts.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(a.type), a.delayMs});
    SERVICE_FAILURE_ACTIONSW fa = {};
    fa.dwResetPeriod = resetSeconds;
    fa.cActions = static_cast<DWORD>(acts.size());
    fa.lpsaActions = acts.data();
    if (!ChangeServiceConfig2W(h_, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) return lastErr();
    return {};
  }

  Error setFailureActionsFlag(bool on) override {
    SERVICE_FAILURE_ACTIONS_FLAG f = {};
    f.fFailureActionsOnNonCrashFailures = on ? TRUE : FALSE;
    if (!ChangeServiceConfig2W(h_, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &f)) return lastErr();
    return {};
  }

  Result<RecoveryConfig> recovery() override {
    auto buf = queryBuffer([&](BYTE* p, DWORD n, DWORD* need) {
      return QueryServiceConfig2W(h_, SERVICE_CONFIG_FAILURE_ACTIONS, p, n, need);
    });
    if (!buf) return fail(buf.error());
    auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf->data());
    RecoveryConfig r;
    r.resetSeconds = fa->dwResetPeriod;
    for (DWORD i = 0; i < fa->cActions && fa->lpsaActions; ++i)
      r.actions.push_back(
          RecoveryAction{static_cast<uint32_t>(fa->lpsaActions[i].Type), fa->lpsaActions[i].Delay});
    auto flag = queryBuffer([&](BYTE* p, DWORD n, DWORD* need) {
      return QueryServiceConfig2W(h_, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, p, n, need);
    });
    if (!flag) return fail(flag.error().wrap("failure actions flag"));
    r.failureActionsFlag = reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(flag->data())
                               ->fFailureActionsOnNonCrashFailures;
    return r;
  }

  Error remove() override {
    if (!DeleteService(h_)) return lastErr();
    return {};
  }

 private:
  SC_HANDLE h_;
};

class WinManager final : public ServiceManager {
 public:
  explicit WinManager(SC_HANDLE h) : h_(h) {}
  ~WinManager() override { CloseServiceHandle(h_); }

  Result<std::unique_ptr<Service>> open(const std::string& name) override {
    auto n = wide(name);
    if (!n) return fail(n.error());
    SC_HANDLE s = OpenServiceW(h_, n->c_str(), SERVICE_ALL_ACCESS);
    if (!s) return fail(lastErr());
    return std::unique_ptr<Service>(new WinService(s));
  }

  Result<std::unique_ptr<Service>> create(const std::string& name,
                                          const ServiceConfig& c) override {
    auto n = wide(name), bin = wide(c.binaryPath), acc = wide(c.account),
         disp = wide(c.displayName);
    if (!n || !bin || !acc || !disp) return fail("configuration text is not valid UTF-8");
    SC_HANDLE s = CreateServiceW(h_, n->c_str(), disp->c_str(), SERVICE_ALL_ACCESS, c.serviceType,
                                 c.startType, c.errorControl, bin->c_str(), nullptr, nullptr,
                                 nullptr, acc->c_str(), nullptr);
    if (!s) return fail(lastErr());
    auto svc = std::make_unique<WinService>(s);
    if (Error e = svc->setDescription(c.description)) return fail(e.wrap("description"));
    return std::unique_ptr<Service>(std::move(svc));
  }

 private:
  SC_HANDLE h_;
};

}  // namespace

bool haveServiceManager() { return true; }

Result<std::unique_ptr<ServiceManager>> connectServiceManager() {
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!h) return fail(lastErr());
  return std::unique_ptr<ServiceManager>(new WinManager(h));
}

}  // namespace orv::sys
