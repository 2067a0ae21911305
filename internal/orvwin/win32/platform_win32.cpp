// The real Windows calls behind the collector's readers. Calls that an older
// system (or Wine) may lack are looked up at run time, so that their absence
// is a section error and never a failure to start.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <winsvc.h>
#include <winternl.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>

#include "internal/orvwin/platform.h"
#include "internal/sys/win32/winstr.h"

namespace orv::win {

namespace {

using sys::win::errText;

// Call it straight after the failing call, before anything else can overwrite the thread's last
// error; the code is read before errText runs for the same reason.
std::unexpected<OsError> lastErr() {
  DWORD e = GetLastError();
  return osFail(e, errText(e));
}

std::wstring wide(const std::string& s) { return sys::win::toWide(s).value_or(std::wstring()); }

// Copies up to the first zero or max units, whichever comes first, so a field without a terminator
// is not overrun; null gives an empty string. wchar_t has 16 bits on Windows, so units go over one
// for one.
std::u16string u16(const wchar_t* p, size_t max) {
  std::u16string out;
  if (!p) return out;
  for (size_t i = 0; i < max && p[i] != 0; ++i) out += char16_t(p[i]);
  return out;
}

// Widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1 and low 5 give
// 4294967301.
uint64_t ft64(const FILETIME& f) { return uint64_t(f.dwHighDateTime) << 32 | f.dwLowDateTime; }

// Finds an export at run time, or returns null when the DLL or the function is missing, which
// callers must test. A library loaded here is not unloaded again, so the pointer stays valid.
template <class F>
F procAddr(const wchar_t* dll, const char* name) {
  HMODULE m = GetModuleHandleW(dll);
  if (!m) m = LoadLibraryW(dll);
  if (!m) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

using GetIfTable2ExFn = DWORD(WINAPI*)(MIB_IF_TABLE_LEVEL, PMIB_IF_TABLE2*);
using FreeMibTableFn = void(WINAPI*)(PVOID);
using NtQuerySystemInformationFn = LONG(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
using GetActiveProcessorCountFn = DWORD(WINAPI*)(WORD);

class Win32Disk : public DiskHandle {
 public:
  explicit Win32Disk(HANDLE h) : h_(h) {}
  ~Win32Disk() override { CloseHandle(h_); }
  OsResult<Bytes> ioctl(uint32_t code, ByteView in, size_t outCap) override {
    Bytes out(outCap);
    DWORD got = 0;
    if (!DeviceIoControl(h_, code, const_cast<uint8_t*>(in.data()), DWORD(in.size()), out.data(),
                         DWORD(outCap), &got, nullptr)) {
      return lastErr();
    }
    // Cut to the bytes the driver wrote, and never grown past what was asked for.
    out.resize(got < outCap ? got : outCap);
    return out;
  }

 private:
  HANDLE h_;
};

class Win32Service : public Service {
 public:
  explicit Win32Service(SC_HANDLE h) : h_(h) {}
  ~Win32Service() override { CloseServiceHandle(h_); }

  // The caller picks the buffer size: when it is too small, err and bytesNeeded tell it what to
  // ask for next. Just the two numbers are taken out, as the strings in the structure point into
  // buf, which ends with this call.
  ServiceConfig config(size_t bufSize) override {
    // 64-bit elements align the buffer for the structure, and the size is rounded up: 10 bytes
    // take (10 + 7) / 8 = 2 elements, or 16 bytes.
    std::vector<uint64_t> buf((bufSize + 7) / 8);
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    DWORD needed = 0;
    ServiceConfig r;
    if (!QueryServiceConfigW(h_, qc, DWORD(bufSize), &needed)) {
      r.err = GetLastError();
      r.bytesNeeded = needed;
      return r;
    }
    r.serviceType = qc->dwServiceType;
    r.startType = qc->dwStartType;
    return r;
  }

  ServiceConfig2 config2(uint32_t level, size_t bufSize) override {
    std::vector<uint64_t> buf((bufSize + 7) / 8);
    DWORD needed = 0;
    ServiceConfig2 r;
    if (!QueryServiceConfig2W(h_, level, reinterpret_cast<BYTE*>(buf.data()), DWORD(bufSize),
                              &needed)) {
      r.err = GetLastError();
      r.bytesNeeded = needed;
      return r;
    }
    // needed is taken as the length when it lies within the buffer: 12 of 64 gives 12 bytes. Zero,
    // or more than the buffer, gives the whole buffer, which started out zeroed.
    size_t n = needed > 0 && needed <= bufSize ? needed : bufSize;
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    r.data.assign(p, p + n);
    return r;
  }

 private:
  SC_HANDLE h_;
};

class Win32Manager : public ServiceManager {
 public:
  explicit Win32Manager(SC_HANDLE h) : h_(h) {}
  ~Win32Manager() override { CloseServiceHandle(h_); }

  // Fetches one page of services. resume goes in as the position and comes back as the next one,
  // so the caller repeats the call with the same variable while err is ERROR_MORE_DATA.
  EnumResult enumServices(size_t bufSize, uint32_t& resume) override {
    std::vector<uint64_t> buf((bufSize + 7) / 8);
    DWORD needed = 0, count = 0, res = resume;
    EnumResult r;
    BOOL ok = EnumServicesStatusExW(h_, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                    reinterpret_cast<BYTE*>(buf.data()), DWORD(bufSize), &needed,
                                    &count, &res, nullptr);
    if (!ok) {
      r.err = GetLastError();
      r.errText = errText(r.err);
    }
    resume = res;
    r.bytesNeeded = needed;
    // ERROR_MORE_DATA comes from a failed call, yet the buffer holds a valid page. It must be
    // taken now, as resume has already moved past it.
    if (ok || r.err == ERROR_MORE_DATA) {
      const auto* e = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buf.data());
      size_t fit = bufSize / sizeof(ENUM_SERVICE_STATUS_PROCESSW);
      for (DWORD i = 0; i < count && i < fit; ++i) {
        ServiceEntry s;
        // The names point into buf, so they are copied before it goes.
        s.name = u16(e[i].lpServiceName, 256);
        s.display = u16(e[i].lpDisplayName, 256);
        s.state = e[i].ServiceStatusProcess.dwCurrentState;
        s.exitCode = e[i].ServiceStatusProcess.dwWin32ExitCode;
        s.specific = e[i].ServiceStatusProcess.dwServiceSpecificExitCode;
        r.services.push_back(std::move(s));
      }
    }
    return r;
  }

  OsResult<std::unique_ptr<Service>> open(const std::u16string& name) override {
    std::wstring w(name.begin(), name.end());
    SC_HANDLE h = OpenServiceW(h_, w.c_str(), SERVICE_QUERY_CONFIG);
    if (!h) return lastErr();
    return std::unique_ptr<Service>(new Win32Service(h));
  }

 private:
  SC_HANDLE h_;
};

class Win32Platform : public Platform {
 public:
  uint64_t tickCount64() override { return GetTickCount64(); }

  // Windows counts idle time within the kernel time, so the total is kernel plus user, and adding
  // idle would count it twice.
  OsResult<SystemTimes> systemTimes() override {
    FILETIME idle{}, kernel{}, user{};
    if (!GetSystemTimes(&idle, &kernel, &user)) return lastErr();
    return SystemTimes{ft64(idle), ft64(kernel), ft64(user)};
  }

  uint32_t activeProcessorCount() override {
    static auto fn =
        procAddr<GetActiveProcessorCountFn>(L"kernel32.dll", "GetActiveProcessorCount");
    if (fn) {
      DWORD n = fn(0xFFFF);
      if (n > 0) return n;
    }
    SYSTEM_INFO si{};
    // This count covers one processor group, so it can be lower than the other on a machine with
    // more than 64 logical processors.
    GetSystemInfo(&si);
    return si.dwNumberOfProcessors;
  }

  OsResult<Bytes> memoryStatus() override {
    MEMORYSTATUSEX ms{};
    // The call fails unless the structure's size is set beforehand.
    ms.dwLength = sizeof ms;
    if (!GlobalMemoryStatusEx(&ms)) return lastErr();
    const auto* p = reinterpret_cast<const uint8_t*>(&ms);
    return Bytes(p, p + sizeof ms);
  }

  OsResult<SysInfoResult> pageFileInformation(size_t bufSize) override {
    static auto fn = procAddr<NtQuerySystemInformationFn>(L"ntdll.dll", "NtQuerySystemInformation");
    if (!fn) return osFail(kErrNotAvailable, kNotAvailableText);
    std::vector<uint64_t> buf((bufSize + 7) / 8);
    ULONG ret = 0;
    LONG st = fn(18 /* SystemPageFileInformation */, buf.data(), ULONG(bufSize), &ret);
    // NTSTATUS errors have the top bit set and so are negative as a LONG: 0xC0000004 fails here,
    // while zero passes.
    if (st < 0)
      return osFail(uint32_t(st), strf("NTSTATUS 0x%08lx", static_cast<unsigned long>(st)));
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    return SysInfoResult{Bytes(p, p + bufSize), ret};
  }

  OsResult<uint32_t> logicalDrives() override {
    // A mask of 0 can mean failure or no drives. Clearing the last error first lets the check
    // below tell them apart instead of reading a stale code; no drives then comes back as a valid
    // 0.
    SetLastError(0);
    DWORD m = GetLogicalDrives();
    if (m == 0 && GetLastError() != 0) return lastErr();
    return uint32_t(m);
  }

  uint32_t driveType(const std::string& root) override { return GetDriveTypeW(wide(root).c_str()); }

  OsResult<FreeSpace> diskFreeSpace(const std::string& root) override {
    ULARGE_INTEGER caller{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(wide(root).c_str(), &caller, &total, &free)) return lastErr();
    // Order matters: free to the caller, total, all free. The first can be smaller than the last
    // when disk quotas apply.
    return FreeSpace{caller.QuadPart, total.QuadPart, free.QuadPart};
  }

  OsResult<VolumeInfo> volumeInformation(const std::string& root) override {
    wchar_t name[64] = {};
    DWORD flags = 0;
    if (!GetVolumeInformationW(wide(root).c_str(), nullptr, 0, nullptr, nullptr, &flags, name,
                               64)) {
      return lastErr();
    }
    return VolumeInfo{flags, u16(name, 64)};
  }

  OsResult<std::unique_ptr<DiskHandle>> openDisk(const std::string& name) override {
    std::wstring path = L"\\\\.\\" + wide(name);
    // Access 0 asks for neither read nor write, which is enough for control codes that need no
    // access right. Sharing both lets the open succeed while others use the disk.
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    // CreateFileW signals failure with INVALID_HANDLE_VALUE, so a null test would miss it.
    if (h == INVALID_HANDLE_VALUE) return lastErr();
    return std::unique_ptr<DiskHandle>(new Win32Disk(h));
  }

  OsResult<std::vector<IfRow>> ifTable() override {
    static auto get = procAddr<GetIfTable2ExFn>(L"iphlpapi.dll", "GetIfTable2Ex");
    static auto release = procAddr<FreeMibTableFn>(L"iphlpapi.dll", "FreeMibTable");
    // Without the release function the table could not be given back, so both must be present
    // before it is fetched.
    if (!get || !release) return osFail(kErrNotAvailable, kNotAvailableText);
    PMIB_IF_TABLE2 t = nullptr;
    // The system allocates the table and this code has to release it. The rows are copied out
    // first, so nothing points into it afterwards.
    DWORD e = get(MibIfTableNormal, &t);
    if (e != NO_ERROR) {
      if (t) release(t);
      return osFail(e, errText(e));
    }
    std::vector<IfRow> rows;
    if (t) {
      rows.reserve(t->NumEntries);
      for (ULONG i = 0; i < t->NumEntries; ++i) {
        const MIB_IF_ROW2& s = t->Table[i];
        IfRow r;
        r.alias = u16(s.Alias, IF_MAX_STRING_SIZE + 1);
        r.type = s.Type;
        r.filterInterface = s.InterfaceAndOperStatusFlags.FilterInterface;
        r.hardwareInterface = s.InterfaceAndOperStatusFlags.HardwareInterface;
        r.connectorPresent = s.InterfaceAndOperStatusFlags.ConnectorPresent;
        r.operStatus = s.OperStatus;
        r.mtu = s.Mtu;
        r.inOctets = s.InOctets;
        r.outOctets = s.OutOctets;
        r.inUcastPkts = s.InUcastPkts;
        r.inNUcastPkts = s.InNUcastPkts;
        r.outUcastPkts = s.OutUcastPkts;
        r.outNUcastPkts = s.OutNUcastPkts;
        r.inErrors = s.InErrors;
        r.outErrors = s.OutErrors;
        r.inDiscards = s.InDiscards;
        r.outDiscards = s.OutDiscards;
        r.transmitLinkSpeed = s.TransmitLinkSpeed;
        r.receiveLinkSpeed = s.ReceiveLinkSpeed;
        r.physicalAddressLength = s.PhysicalAddressLength;
        // The copy is limited to what the destination holds, while physicalAddressLength keeps the
        // reported length.
        size_t n = s.PhysicalAddressLength < r.physicalAddress.size() ? s.PhysicalAddressLength
                                                                      : r.physicalAddress.size();
        std::memcpy(r.physicalAddress.data(), s.PhysicalAddress, n);
        rows.push_back(std::move(r));
      }
      release(t);
    }
    return rows;
  }

  OsResult<std::unique_ptr<ServiceManager>> openSCManager() override {
    SC_HANDLE h =
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    if (!h) return lastErr();
    return std::unique_ptr<ServiceManager>(new Win32Manager(h));
  }

  // False covers any failed open, a refused access as well as a missing key.
  bool regKeyExists(std::string_view path) override {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(std::string(path)).c_str(), 0, KEY_QUERY_VALUE,
                      &k) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(k);
    return true;
  }

  OsResult<RegValue> regQueryValue(std::string_view key, std::string_view value) override {
    HKEY k = nullptr;
    // Registry calls return their error code directly, so GetLastError is not used here.
    LONG e =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(std::string(key)).c_str(), 0, KEY_QUERY_VALUE, &k);
    if (e != ERROR_SUCCESS) return osFail(uint32_t(e), errText(DWORD(e)));
    std::wstring name = wide(std::string(value));
    RegValue v;
    DWORD type = 0, size = 0;
    e = RegQueryValueExW(k, name.c_str(), nullptr, &type, nullptr, &size);
    // The value may grow between the two calls; a few tries, within a cap.
    for (int tries = 0; e == ERROR_SUCCESS && tries < 4; ++tries) {
      if (size > (4u << 20)) {
        e = ERROR_FILE_TOO_LARGE;
        break;
      }
      v.data.resize(size);
      DWORD got = size;
      e = RegQueryValueExW(k, name.c_str(), nullptr, &type, v.data.data(), &got);
      if (e == ERROR_SUCCESS) {
        // The value may have shrunk since its size was read, so the data is cut to what was
        // written.
        v.data.resize(got);
        break;
      }
      if (e == ERROR_MORE_DATA) {
        size = got;
        e = ERROR_SUCCESS;
      }
    }
    RegCloseKey(k);
    if (e != ERROR_SUCCESS) return osFail(uint32_t(e), errText(DWORD(e)));
    v.type = type;
    return v;
  }

  OsResult<std::string> systemWindowsDirectory() override {
    wchar_t buf[MAX_PATH + 1] = {};
    UINT n = GetSystemWindowsDirectoryW(buf, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return lastErr();
    return sys::win::fromWide(std::wstring_view(buf, n));
  }
};

}  // namespace

// One instance serves the process, made on the first call; C++ makes that initialization
// thread-safe. Win32Platform has no fields of its own, so its callers share no state through it.
std::shared_ptr<Platform> defaultPlatform() {
  static const std::shared_ptr<Platform> p = std::make_shared<Win32Platform>();
  return p;
}

}  // namespace orv::win
