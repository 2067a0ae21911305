#include "internal/sys/outfile.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "internal/sys/win32/winstr.h"

namespace orv::sys {

using win::linkErr;
using win::pathErr;
using win::widePath;

OutFile::~OutFile() {
  if (h_) CloseHandle(h_);
}

OutFile::OutFile(OutFile&& o) noexcept
    : path_(std::move(o.path_)), h_(std::exchange(o.h_, nullptr)) {}

OutFile& OutFile::operator=(OutFile&& o) noexcept {
  if (this != &o) {
    if (h_) CloseHandle(h_);
    path_ = std::move(o.path_);
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

Result<OutFile> OutFile::create(const std::string& path) {
  auto w = widePath("open", path);
  if (!w) return fail(w.error());
  // Not shared: nobody else reads or swaps the file while it is written.
  HANDLE h = CreateFileW(w->c_str(), GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(pathErr("open", path, GetLastError()));
  OutFile f;
  f.path_ = path;
  f.h_ = h;
  return f;
}

bool OutFile::open() const { return h_ != nullptr; }

Error OutFile::write(ByteView data) {
  if (!h_) return pathErr("write", path_, ERROR_INVALID_HANDLE);
  size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(h_, data.data() + done, chunk, &n, nullptr))
      return pathErr("write", path_, GetLastError());
    done += n;
  }
  return {};
}

Error OutFile::setMode(uint32_t mode) {
  if (!h_) return pathErr("chmod", path_, ERROR_INVALID_HANDLE);
  FILE_BASIC_INFO bi{};
  bi.FileAttributes = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  if (!SetFileInformationByHandle(h_, FileBasicInfo, &bi, sizeof bi))
    return pathErr("chmod", path_, GetLastError());
  return {};
}

Error OutFile::sync() {
  if (!h_) return pathErr("sync", path_, ERROR_INVALID_HANDLE);
  if (!FlushFileBuffers(h_)) return pathErr("sync", path_, GetLastError());
  return {};
}

Error OutFile::close() {
  if (!h_) return {};
  if (!CloseHandle(std::exchange(h_, nullptr))) return pathErr("close", path_, GetLastError());
  return {};
}

Error hardLink(const std::string& existing, const std::string& newPath) {
  auto we = widePath("link", existing);
  if (!we) return we.error();
  auto wn = widePath("link", newPath);
  if (!wn) return wn.error();
  if (!CreateHardLinkW(wn->c_str(), we->c_str(), nullptr))
    return linkErr("link", existing, newPath, GetLastError());
  return {};
}

}  // namespace orv::sys
