// The Windows Installer package's custom action: runs the installed program
// for the set-up a package cannot express (secured settings directory, the
// node's key, push targets, firewall rule) and puts each line the program
// prints into the installer's log, so that a package install reports what
// `install` prints, with the same texts.
//
// CustomActionData, one item a line: the program file, then its arguments.
// A failing program (exit status not 0) fails the action, and with it the
// transaction, which Windows Installer then rolls back; its error line is
// also shown as the installation's error message.
#include <windows.h>
// The Windows Installer interface (msi.dll) after windows.h.
#include <msiquery.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/sys/child.h"
#include "internal/sys/fs.h"
#include "internal/sys/svcctl.h"
#include "internal/sys/win32/winstr.h"

namespace {

using orv::sys::win::fromWide;
using orv::sys::win::toWide;

std::string property(MSIHANDLE h, const wchar_t* name) {
  DWORD n = 0;
  wchar_t none[1] = {};
  if (MsiGetPropertyW(h, name, none, &n) != ERROR_MORE_DATA) return {};
  std::wstring buf(n + 1, L'\0');
  n = static_cast<DWORD>(buf.size());
  if (MsiGetPropertyW(h, name, buf.data(), &n) != ERROR_SUCCESS) return {};
  buf.resize(n);
  return fromWide(buf);
}

void message(MSIHANDLE h, INSTALLMESSAGE kind, std::string_view text) {
  // Field 0 is the template; the text goes in field 1, so that brackets in
  // it are never read as property references.
  MSIHANDLE rec = MsiCreateRecord(1);
  if (!rec) return;
  std::wstring w = toWide(text).value_or(L"(output not in UTF-8)");
  MsiRecordSetStringW(rec, 0, L"[1]");
  MsiRecordSetStringW(rec, 1, w.c_str());
  MsiProcessMessage(h, kind, rec);
  MsiCloseHandle(rec);
}

std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view l = s.substr(0, nl);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.emplace_back(l);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall RunInstalled(MSIHANDLE h) {
  std::vector<std::string> items = lines(property(h, L"CustomActionData"));
  if (items.empty() || items[0].empty()) {
    message(h, INSTALLMESSAGE_ERROR, "orvik-agent: ERROR: the package gave no program to run");
    return ERROR_INSTALL_FAILURE;
  }
  orv::sys::ChildSpec spec;
  spec.program = items[0];
  spec.args.assign(items.begin() + 1, items.end());
  spec.stdoutMode = orv::sys::ChildOut::Capture;
  spec.stderrMode = orv::sys::ChildOut::ToStdout;
  // The set-up waits at most for a service stop and a firewall change.
  orv::Context ctx = orv::Context::background().withTimeout(std::chrono::minutes(5));
  orv::sys::ChildResult r = orv::sys::runChild(ctx, spec);
  std::vector<std::string> said = lines(orv::asText(r.out));
  bool failed = static_cast<bool>(r.failure());
  // The error line goes once, as the installation's error below.
  for (const auto& l : said)
    if (!l.empty() && !(failed && l.starts_with("orvik-agent: ERROR: ")))
      message(h, INSTALLMESSAGE_INFO, l);
  if (!failed) return ERROR_SUCCESS;
  std::string err;
  for (const auto& l : said)
    if (l.starts_with("orvik-agent: ERROR: ")) err = l;
  if (err.empty()) err = "orvik-agent: ERROR: " + items[0] + ": " + r.failure().text();
  message(h, INSTALLMESSAGE_ERROR, err);
  return ERROR_INSTALL_FAILURE;
}

// An immediate action that ends the installation with the text of the
// property RefuseMessage (Windows Installer shows a launch condition's text
// only with a user interface; this one reaches the log of a silent run too).
extern "C" __declspec(dllexport) UINT __stdcall Refuse(MSIHANDLE h) {
  message(h, INSTALLMESSAGE_ERROR, "orvik-agent: ERROR: " + property(h, L"RefuseMessage"));
  return ERROR_INSTALL_FAILURE;
}

// An immediate action before the older package is removed: leaves the
// marker file "package-upgrade" in the program directory, holding the
// service's command line. The older package's removal then keeps the
// settings even when it is not told of the upgrade (Wine's msiexec removes
// it as a plain removal), and the newer package's set-up keeps the port and
// push settings from it (the registry search for them reads only up to a
// quote under Wine), then deletes it. Nothing is written where no program
// directory is yet.
extern "C" __declspec(dllexport) UINT __stdcall MarkUpgrade(MSIHANDLE h) {
  std::string dir = property(h, L"INSTALLDIR");
  auto st = orv::sys::statNoFollow(dir);
  if (dir.empty() || !st || !st->isDir) return ERROR_SUCCESS;
  std::string cmdLine;
  if (auto mgr = orv::sys::connectServiceManager()) {
    if (auto svc = (*mgr)->open("orvik-agent")) {
      if (auto c = (*svc)->config()) cmdLine = c->binaryPath;
    }
  }
  std::string marker = orv::sys::joinPath(dir, "package-upgrade");
  if (orv::Error e = orv::sys::writeFileAtomic(marker, orv::asBytes(cmdLine + "\n"), 0644))
    message(h, INSTALLMESSAGE_INFO,
            "orvik-agent: WARNING: upgrade marker " + marker + ": " + e.text());
  return ERROR_SUCCESS;
}
