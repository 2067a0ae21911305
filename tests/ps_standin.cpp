// A stand-in for powershell.exe in tests. It checks that it was started the
// way the agent starts PowerShell, decodes the -EncodedCommand back into the
// script text and answers as the test asks:
//
// - a script holding lines "#standin:WORD[=VALUE]" follows them in order:
//   echo (the script text on standard output), out=TEXT, err=TEXT (\n and \r
//   are escapes), flood=N and errflood=N (N bytes of output or of error
//   output), sleep=MS, exit=N, hang;
// - one of the agent's own scripts is answered from the environment:
//   ORVIK_PS_STORAGE, ORVIK_PS_RAID, ORVIK_PS_UPDATES (the JSON to print;
//   unset: a small default), after ORVIK_PS_DELAY_MS milliseconds;
// - ORVIK_PS_LOG names a file that receives each decoded script, followed by
//   a line "#standin:end".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "internal/base/bytes.h"

namespace {

std::string fromUtf16le(const orv::Bytes& b) {
  std::string out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    uint32_t c = b[i] | (b[i + 1] << 8);
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < b.size()) {
      uint32_t lo = b[i + 2] | (b[i + 3] << 8);
      c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == 'r')) {
      out += s[i + 1] == 'n' ? '\n' : '\r';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

void put(FILE* f, const std::string& s) {
  fwrite(s.data(), 1, s.size(), f);
  fflush(f);
}

void sleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string env(const char* name, const char* dflt) {
  const char* v = getenv(name);
  return v ? v : dflt;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const char* want[] = {"-NoLogo",          "-NoProfile", "-NonInteractive",
                        "-ExecutionPolicy", "Bypass",     "-EncodedCommand"};
  if (argc != 8) {
    put(stderr, "standin: " + std::to_string(argc - 1) + " arguments\n");
    return 90;
  }
  for (int i = 0; i < 6; ++i) {
    if (strcmp(argv[i + 1], want[i]) != 0) {
      put(stderr,
          std::string("standin: argument ") + std::to_string(i + 1) + " is " + argv[i + 1] + "\n");
      return 90;
    }
  }
  auto raw = orv::base64Decode(argv[7]);
  if (!raw || raw->size() % 2 != 0) {
    put(stderr, "standin: the encoded command is not base64 of UTF-16\n");
    return 91;
  }
  std::string script = fromUtf16le(*raw);
  if (const char* log = getenv("ORVIK_PS_LOG")) {
    if (FILE* f = fopen(log, "ab")) {
      put(f, script + "\n#standin:end\n");
      fclose(f);
    }
  }

  if (script.find("#standin:") != std::string::npos) {
    size_t pos = 0;
    while ((pos = script.find("#standin:", pos)) != std::string::npos) {
      pos += 9;
      size_t end = script.find('\n', pos);
      std::string line =
          script.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      std::string word = line.substr(0, line.find('='));
      std::string value =
          line.find('=') == std::string::npos ? "" : line.substr(line.find('=') + 1);
      if (word == "echo") put(stdout, script);
      if (word == "out") put(stdout, unescape(value));
      if (word == "err") put(stderr, unescape(value));
      if (word == "flood" || word == "errflood") {
        std::string block(65536, word == "flood" ? 'x' : 'e');
        for (long n = atol(value.c_str()); n > 0; n -= long(block.size()))
          put(word == "flood" ? stdout : stderr,
              n >= long(block.size()) ? block : block.substr(0, n));
      }
      if (word == "sleep") sleepMs(atol(value.c_str()));
      if (word == "exit") return atoi(value.c_str());
      if (word == "hang")
        for (;;) sleepMs(1000);
    }
    return 0;
  }

  sleepMs(atol(env("ORVIK_PS_DELAY_MS", "0").c_str()));
  if (script.find("Microsoft.Update.Session") != std::string::npos) {
    put(stdout, env("ORVIK_PS_UPDATES", R"({"pending":2,"security":1,"reboot":false})") + "\r\n");
  } else if (script.find("@(Get-PhysicalDisk)") != std::string::npos) {
    put(stdout, env("ORVIK_PS_STORAGE",
                    R"({"disks":[{"id":"0","name":"Stand-in Disk","serial":"SI-1","bus":"NVMe",)"
                    R"("media":"SSD","size":1000,"health":"Healthy","op":["OK"],"temp":35,)"
                    R"("wear":2,"poh":10,"rerr":0,"werr":0,"cerr":""}],"vdisks":[],"errors":[]})") +
                    "\r\n");
  } else if (script.find("Get-VirtualDisk") != std::string::npos) {
    put(stdout, env("ORVIK_PS_RAID", R"({"disks":[],"vdisks":[],"errors":[]})") + "\r\n");
  } else {
    put(stderr, "#< CLIXML\r\nstandin: unknown script\r\n");
    return 1;
  }
  return 0;
}
