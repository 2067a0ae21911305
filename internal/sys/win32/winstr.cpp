#include "internal/sys/win32/winstr.h"

#include "internal/sys/fs.h"

namespace orv::sys::win {

std::optional<std::wstring> toWide(std::string_view s) {
  if (s.empty()) return std::wstring();
  if (s.size() > 0x7fffffff) return std::nullopt;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()),
                              nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(),
                      n);
  // NUL inside a path or name would silently cut it short in the W calls.
  if (w.find(L'\0') != std::wstring::npos) return std::nullopt;
  return w;
}

std::string fromWide(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string errText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    // No English table on this system: the system's own language beats a number.
    n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  if (n == 0 || !buf) return strf("error %lu", static_cast<unsigned long>(code));
  std::wstring w(buf, n);
  LocalFree(buf);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
  if (w.empty()) return strf("error %lu", static_cast<unsigned long>(code));
  return fromWide(w);
}

namespace {
bool notExistCode(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}
}  // namespace

Error pathErr(const std::string& op, const std::string& path, DWORD code) {
  std::string text = op + " " + path + ": " + errText(code);
  if (notExistCode(code)) return errNotExist().wrapAs(text);
  return Error::make(text);
}

Error linkErr(const std::string& op, const std::string& from, const std::string& to, DWORD code) {
  std::string text = op + " " + from + " " + to + ": " + errText(code);
  if (notExistCode(code)) return errNotExist().wrapAs(text);
  return Error::make(text);
}

Result<std::wstring> widePath(const std::string& op, const std::string& path) {
  auto w = toWide(path);
  if (!w) return fail(op + " " + path + ": path is not valid UTF-8");
  for (auto& c : *w)
    if (c == L'/') c = L'\\';
  return *w;
}

}  // namespace orv::sys::win
