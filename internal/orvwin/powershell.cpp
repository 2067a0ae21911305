#include "internal/orvwin/powershell.h"

#include "internal/orvproto/hint.h"
#include "internal/orvwin/text.h"
#include "internal/sys/env.h"
#include "internal/sys/fs.h"

namespace orv::win {

size_t LimitWriter::Write(ByteView b) {
  size_t room = max_ > buf_.size() ? max_ - buf_.size() : 0;
  if (room > 0) {
    if (b.size() <= room) {
      buf_.insert(buf_.end(), b.begin(), b.end());
    } else {
      buf_.insert(buf_.end(), b.begin(), b.begin() + room);
      over_ = true;
    }
  } else if (!b.empty()) {
    over_ = true;
  }
  return b.size();
}

Bytes utf16le(std::string_view text) {
  Bytes out;
  out.reserve(text.size() * 2);
  auto unit = [&out](uint32_t u) {
    out.push_back(uint8_t(u & 0xFF));
    out.push_back(uint8_t(u >> 8));
  };
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8SeqLen(text, i);
    uint32_t cp = 0xFFFD;
    if (n == 0) {
      n = 1;
    } else {
      cp = utf8Decode(text, i, n);
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string encodeCommand(std::string_view script) { return base64Encode(utf16le(script)); }

std::vector<std::string> psArgs(std::string_view script) {
  return {"-NoLogo", "-NoProfile",      "-NonInteractive",    "-ExecutionPolicy",
          "Bypass",  "-EncodedCommand", encodeCommand(script)};
}

std::string firstLine(ByteView b) {
  std::string_view s = asText(b);
  for (;;) {
    size_t nl = s.find('\n');
    std::string line = clip(s.substr(0, nl));
    if (!line.empty() && line != "#< CLIXML") return line;
    if (nl == std::string_view::npos) return "";
    s.remove_prefix(nl + 1);
  }
}

Result<Bytes> runPSWith(const Context& ctx, const std::string& script, const std::string& exe,
                        const ProcRunner& run) {
  if (ctx.done()) return fail(ctx.err());
  ProcSpec spec;
  spec.exe = exe;
  spec.args = psArgs(script);
  LimitWriter out(kPSOutMax), err(kPSErrMax);
  ProcEnd end = run(ctx, spec, out, err);
  if (ctx.done()) return fail(Error::make("powershell: " + proto::Hint("timeout")));
  if (out.over()) {
    return fail(
        Error::make("powershell: " + proto::Hint("larger_than", {std::to_string(kPSOutMax)})));
  }
  // A script that wrote its answer and then failed still answered.
  if (!end.err || !out.buf().empty()) return out.buf();
  std::string line = firstLine(err.buf());
  if (!line.empty()) return fail(end.err.wrapAs("powershell: " + end.err.text() + ": " + line));
  return fail(end.err.wrap("powershell"));
}

std::string powershellPath(Platform& p) {
  return powershellPathFrom(sys::getEnv("SystemRoot").value_or(""), p);
}

std::string powershellPathFrom(const std::string& systemRoot, Platform& p) {
  std::string dir = systemRoot;
  if (dir.empty()) {
    auto d = p.systemWindowsDirectory();
    dir = d && !d->empty() ? *d : "C:\\Windows";
  }
  if (!dir.ends_with('\\') && !dir.ends_with('/')) dir += '\\';
  return dir + "System32\\WindowsPowerShell\\v1.0\\powershell.exe";
}

bool isRegularFile(const std::string& path) {
  auto st = sys::statNoFollow(path);
  return st && st->exists && !st->isDir && !st->isLink;
}

namespace {

// The program as this host names it; empty when it cannot be a file here
// (a drive-letter path on a host without drives).
std::string psProgram(Platform& p) {
  std::string path = p.hostPath(powershellPath(p));
  return sys::isAbsPath(path) ? path : "";
}

}  // namespace

bool hasPowerShell(Platform& p) {
  std::string path = psProgram(p);
  return !path.empty() && isRegularFile(path);
}

PSFunc runPSOn(std::shared_ptr<Platform> p) {
  return [p](const Context& ctx, const std::string& script) -> Result<Bytes> {
    if (ctx.done()) return fail(ctx.err());
    std::string exe = psProgram(*p);
    if (exe.empty()) exe = powershellPath(*p);
    return runPSWith(ctx, script, exe, defaultProcRunner());
  };
}

Result<Bytes> runPS(const Context& ctx, const std::string& script) {
  return runPSOn(defaultPlatform())(ctx, script);
}

}  // namespace orv::win
