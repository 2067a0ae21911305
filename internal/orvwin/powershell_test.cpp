#include "internal/orvwin/powershell.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/orvwin/slowsources.h"
#include "internal/orvwin/text.h"
#include "internal/sys/fake/clock.h"

namespace orv::win {
namespace {

using namespace std::chrono_literals;

TEST(LimitWriter, KeepsWhatFitsAndTakesEveryWrite) {
  struct Case {
    const char* name;
    size_t max;
    std::vector<std::string> writes;
    std::string kept;
    bool over;
  } cases[] = {
      {"fits", 5, {"ab", "cde"}, "abcde", false},
      {"cut inside a write", 4, {"ab", "cde", "f"}, "abcd", true},
      {"full, then more", 2, {"ab", "c"}, "ab", true},
      {"full, then nothing", 2, {"ab", ""}, "ab", false},
      {"no room at all", 0, {"x"}, "", true},
  };
  for (const auto& c : cases) {
    LimitWriter w(c.max);
    for (const auto& s : c.writes) EXPECT_EQ(w.Write(asBytes(s)), s.size()) << c.name;
    EXPECT_EQ(asText(w.buf()), c.kept) << c.name;
    EXPECT_EQ(w.over(), c.over) << c.name;
  }
}

TEST(PowerShellEncoding, UTF16LittleEndianWithoutMark) {
  struct Case {
    std::string in;
    Bytes want;
  } cases[] = {
      {"", {}},
      {"A\n", {0x41, 0, 0x0A, 0}},
      {"\xC3\xA9", {0xE9, 0}},                           // é
      {"\xE2\x82\xAC", {0xAC, 0x20}},                    // €
      {"\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE}},    // U+1F600 as a surrogate pair
      {"a\xFF\xC3", {0x61, 0, 0xFD, 0xFF, 0xFD, 0xFF}},  // each invalid byte is U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(utf16le(c.in), c.want) << c.in;
  EXPECT_EQ(encodeCommand("dir"), "ZABpAHIA");
}

TEST(PowerShellEncoding, FirstLineSkipsTheCLIXMLMarker) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"boom\r\nmore", "boom"},
      {"#< CLIXML\r\n\r\n  \r\n<Objs Version=\"1.1.0.1\">x</Objs>\r\n",
       "<Objs Version=\"1.1.0.1\">x</Objs>"},
      {"#< CLIXML", ""},
      {"\n\n\tcut\x01here\r", "cut here"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstLine(asBytes(c.in)), c.want) << c.in;
}

// Decodes what a runner got back into the script text.
std::string decodeScript(const std::vector<std::string>& args) {
  if (args.size() != 7) return "<wrong argument count>";
  auto b = base64Decode(args[6]);
  if (!b || b->size() % 2) return "<not base64 of UTF-16>";
  std::u16string u;
  for (size_t i = 0; i < b->size(); i += 2) u.push_back(char16_t((*b)[i] | ((*b)[i + 1] << 8)));
  return fromUtf16(u);
}

// A runner that answers what the case says and records what it was given.
struct FakeRun {
  std::string out, err;
  Error end;
  bool hang = false;
  size_t outBytes = 0;  // write this many more bytes of output, in pieces

  int calls = 0;
  ProcSpec got;

  ProcRunner fn() {
    return [this](const Context& ctx, const ProcSpec& spec, LimitWriter& o, LimitWriter& e) {
      ++calls;
      got = spec;
      o.Write(asBytes(out));
      std::string piece(65536, 'x');
      for (size_t n = 0; n < outBytes; n += piece.size()) o.Write(asBytes(piece));
      e.Write(asBytes(err));
      if (hang) {
        ctx.wait();
        return ProcEnd{Error::make("exit status 1")};
      }
      return ProcEnd{end};
    };
  }
};

TEST(RunPS, ArgumentsAndOutcomes) {
  const Error exit1 = Error::make("exit status 1");
  struct Case {
    const char* name;
    FakeRun run;
    std::string want;  // the output, or the error after "!"
  } cases[] = {
      {"success", {.out = "{\"pending\":1}\r\n"}, "{\"pending\":1}\r\n"},
      {"output and exit code 1 is an answer", {.out = "{}", .end = exit1}, "{}"},
      {"failure with a CLIXML error stream",
       {.err = "#< CLIXML\r\n\r\nThe term 'x' is not recognized\r\n", .end = exit1},
       "!powershell: exit status 1: The term 'x' is not recognized"},
      {"failure without a word", {.end = exit1}, "!powershell: exit status 1"},
      {"program missing",
       {.end = Error::make("start C:\\Windows\\x.exe: The system cannot find the file specified.")},
       "!powershell: start C:\\Windows\\x.exe: The system cannot find the file specified."},
      {"2 MiB of output", {.outBytes = 2 * 1048576}, "!powershell: {orv:larger_than=1048576}"},
      {"exactly 1 MiB is fine", {.outBytes = 1048576}, std::string(1048576, 'x')},
      {"hangs past its token", {.hang = true}, "!powershell: {orv:timeout}"},
  };
  const std::string script = "Get-Date # \xC3\xA9\n";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::background().withTimeout(c.run.hang ? 30ms : 20s);
    auto got = runPSWith(ctx, script, "C:\\ps.exe", c.run.fn());
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(asText(*got), c.want);
    }
    EXPECT_EQ(c.run.got.exe, "C:\\ps.exe");
    ASSERT_EQ(c.run.got.args.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(c.run.got.args.begin(), c.run.got.args.begin() + 6),
              (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive",
                                        "-ExecutionPolicy", "Bypass", "-EncodedCommand"}));
    EXPECT_EQ(decodeScript(c.run.got.args), script);
    EXPECT_TRUE(c.run.got.noWindow);
    EXPECT_EQ(c.run.got.drain, kPSDrain);
  }
}

TEST(RunPS, ACancelledTokenStartsNothing) {
  FakeRun run;
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  auto got = runPSWith(ctx, "x", "C:\\ps.exe", run.fn());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errCanceled()));
  EXPECT_EQ(run.calls, 0);
}

std::string sourceFile(const std::string& rel) {
  std::ifstream f(std::string(ORV_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A script as the build embeds it: each line "# orv:part NAME" stands for
// the bytes of parts/NAME.
std::string sourceScript(const std::string& name) {
  const std::string dir = "internal/orvwin/scripts/", marker = "# orv:part ";
  std::string text = sourceFile(dir + name), out;
  size_t pos = 0;
  for (size_t at; (at = text.find(marker, pos)) != std::string::npos;) {
    size_t eol = text.find('\n', at);
    EXPECT_NE(eol, std::string::npos);
    out += text.substr(pos, at - pos);
    std::string part = text.substr(at + marker.size(), eol - at - marker.size());
    std::string piece = sourceFile(dir + "parts/" + part);
    EXPECT_FALSE(piece.empty()) << part;
    out += piece;
    pos = eol + 1;
  }
  return out + text.substr(pos);
}

// The producers hand PowerShell exactly the scripts of the source tree.
TEST(RunPS, ProducersRunTheBuiltInScripts) {
  std::vector<std::string> seen;
  std::mutex mu;
  PSFunc ps = [&](const Context& ctx, const std::string& script) -> Result<Bytes> {
    FakeRun run{.out = "{}"};
    auto out = runPSWith(ctx, script, "C:\\ps.exe", run.fn());
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(decodeScript(run.got.args));
    return out;
  };
  auto clock = std::make_shared<sys::FakeClock>();
  Context task = Context::background();
  storageFn(std::string(scripts::storage), "smart", ps)(task);
  storageFn(std::string(scripts::raid), "raid", ps)(task);
  collectUpdates(ps, clock)(task);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], sourceScript("storage.ps1"));
  EXPECT_EQ(seen[1], sourceScript("raid.ps1"));
  EXPECT_EQ(seen[2], sourceScript("updates.ps1"));
  for (const auto& s : seen) {
    EXPECT_NE(s.find("$ErrorActionPreference = 'Stop'"), std::string::npos);
    EXPECT_NE(s.find("fatal = $_.Exception.Message"), std::string::npos);
    // The encoded form stays well inside a Windows command line.
    EXPECT_LT(encodeCommand(s).size(), 16000u);
  }
}

}  // namespace
}  // namespace orv::win
