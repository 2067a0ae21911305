/*
 * Builds the child process for a check script and brings its output into UTF-8. scriptCmd picks
 * the interpreter by the file's extension and fills in command line, environment and output limit;
 * runCmd runs such a spec, decodes what was captured and stores it in the caller's limitBuf.
 * Nothing here keeps state between calls. The byte limit applies to the raw output and again to
 * the decoded text, and a cut at either place shows up in over().
 */
#include "internal/orvagent/local/localproc.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/sys/env.h"
#include "internal/sys/fs.h"

namespace orv::agent {

size_t limitBuf::write(ByteView b) {
  // The size is tested first because the subtraction is unsigned and bytes() lets a caller grow
  // the buffer past max_. With max_ 5 and 3 bytes held, a write of 4 keeps 2, sets over_ and still
  // returns 4.
  size_t room = buf_.size() < max_ ? max_ - buf_.size() : 0;
  size_t keep = std::min(room, b.size());
  buf_.insert(buf_.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(keep));
  if (keep < b.size()) over_ = true;
  return b.size();
}

std::string systemDir() {
  std::string d = sys::windowsDir();
  if (!d.empty()) return d;
  // A SystemRoot that is set but empty counts as unset.
  if (auto r = sys::getEnv("SystemRoot"); r && !r->empty()) return *r;
  return "C:\\Windows";
}

namespace {

// PATH is not in this list: localEnv writes its own, and the agent's entry would be a second one.
constexpr std::array<const char*, 26> kKeptVars = {
    "SystemRoot",
    "windir",
    "SystemDrive",
    "ComSpec",
    "PATHEXT",
    "ProgramData",
    "ProgramFiles",
    "ProgramFiles(x86)",
    "ProgramW6432",
    "CommonProgramFiles",
    "CommonProgramFiles(x86)",
    "CommonProgramW6432",
    "ALLUSERSPROFILE",
    "COMPUTERNAME",
    "NUMBER_OF_PROCESSORS",
    "OS",
    "PROCESSOR_ARCHITECTURE",
    "PROCESSOR_IDENTIFIER",
    "PROCESSOR_LEVEL",
    "PROCESSOR_REVISION",
    "TEMP",
    "TMP",
    "USERPROFILE",
    "USERNAME",
    "USERDOMAIN",
    "PUBLIC",
};

// Windows ignores case in environment names. The casts are needed because std::tolower is
// undefined for a negative char other than EOF.
bool sameNameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string extOf(const std::string& path) {
  auto dot = path.rfind('.');
  // A dot in a folder name is no extension: in C:\a.b\run a backslash follows the last dot, so the
  // result is empty.
  if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos) return "";
  std::string e = path.substr(dot);
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

}  // namespace

std::vector<std::string> localEnv(const std::vector<std::string>& agentEnv) {
  std::vector<std::string> env;
  env.push_back("PATH=" + sys::systemSearchPath(systemDir()));
  for (const auto& e : agentEnv) {
    auto eq = e.find('=');
    // Skips entries without a name, such as the =C:=C:\dir that Windows keeps per drive.
    if (eq == 0 || eq == std::string::npos) continue;
    std::string_view name(e.data(), eq);
    for (const char* k : kKeptVars)
      if (sameNameNoCase(name, k)) {
        // The entry goes in whole, so the name keeps the agent's spelling.
        env.push_back(e);
        break;
      }
  }
  return env;
}

std::string escapeArg(const std::string& s) {
  if (s.empty()) return "\"\"";
  bool quote = s.find_first_of(" \t") != std::string::npos;
  std::string out;
  if (quote) out += '"';
  // Length of the run of backslashes just before the current character. They are written at once;
  // a quote then appends the same number again plus one for itself, so a\"b becomes a\\\"b.
  size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
      out += c;
      continue;
    }
    if (c == '"') {
      out.append(slashes, '\\');  // doubles the backslashes before it
      out += '\\';
    }
    slashes = 0;
    out += c;
  }
  if (quote) {
    // Backslashes at the end would otherwise escape the closing quote. Without quotes around the
    // part they stay single.
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

sys::ChildSpec scriptCmd(const std::string& path) {
  sys::ChildSpec spec;
  std::string ext = extOf(path);
  std::string win = systemDir();
  if (ext == ".bat" || ext == ".cmd") {
    spec.program = win + "\\System32\\cmd.exe";
    // cmd.exe parses its own command line: with /s it drops the outer pair
    // of quotes and runs the quoted script path as it stands.
    spec.commandLine = "\"" + spec.program + "\" /d /s /c \"\"" + path + "\"\"";
    spec.args = {"/d", "/s", "/c", "\"" + path + "\""};
  } else if (ext == ".ps1") {
    spec.program = win + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    spec.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                 "-File",   path};
    // The same arguments as one string; escapeArg keeps a path with blanks a single argument after
    // -File.
    spec.commandLine = escapeArg(spec.program);
    for (const auto& a : spec.args) spec.commandLine += " " + escapeArg(a);
  } else {
    // Other files are started directly. Runner::runOne recognizes this case by program being equal
    // to the script path.
    spec.program = path;
    spec.commandLine = escapeArg(path);
  }
  spec.dir = sys::dirName(path);
  spec.env = localEnv(sys::environList());
  spec.stdoutMode = sys::ChildOut::Capture;
  spec.stderrMode = sys::ChildOut::Discard;
  spec.stdoutCap = kLocalOutputMax;
  spec.hideWindow = true;
  spec.extraFlags = 0x00000200;  // CREATE_NEW_PROCESS_GROUP
  spec.drainWait = std::chrono::seconds(2);
  return spec;
}

Bytes decodeOutput(ByteView raw, bool cut) {
  ByteView tested = raw;
  if (cut) {
    // A cut can split the last character and make good UTF-8 look invalid, so the test ends with
    // the last line feed. What is returned or converted is still all of raw.
    auto lf = std::find(raw.rbegin(), raw.rend(), '\n');
    tested = raw.first(static_cast<size_t>(raw.rend() - lf));
  }
  if (isValidUtf8(asText(tested))) return Bytes(raw.begin(), raw.end());
  if (auto t = sys::fromCodePage(sys::oemCodePage(), raw)) return toBytes(*t);
  return Bytes(raw.begin(), raw.end());
}

ScriptRun runCmd(const Context& ctx, const sys::ChildSpec& spec, limitBuf& out) {
  auto r = sys::runChild(ctx, spec);
  // The decoded text may be longer than the raw bytes: it passes the
  // caller's limit again.
  out.write(decodeOutput(r.out, r.outCut));
  // A cut of the raw bytes must be passed on even when the decoded text fits.
  if (r.outCut) out.setOver();
  ScriptRun run;
  run.err = r.err;
  if (r.killed) {
    // Only the run's own time limit is a time-out; a stop of the agent
    // cancels the run.
    run.timedOut = ctx.err().is(errDeadlineExceeded());
    // An error from the child run itself is kept in preference to the context's.
    if (!run.timedOut && !run.err) run.err = ctx.err();
  }
  return run;
}

}  // namespace orv::agent
