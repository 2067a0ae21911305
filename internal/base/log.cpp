#include "internal/base/log.h"

#include "internal/base/timeconv.h"
#include "internal/base/bytes.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace orv {

struct Logger::Shared {
  Sink sink;
  Now now;
  std::mutex mu;  // one line at a time
};

Logger::Logger() = default;

Logger::Logger(Sink sink, Level min, Now now) : sh_(std::make_shared<Shared>()), min_(min) {
  sh_->sink = std::move(sink);
  sh_->now = now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); });
}

Logger Logger::toStderr(Level min) {
  return Logger(
      [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
      },
      min);
}

Logger Logger::withLevel(Level min) const {
  Logger l = *this;
  l.min_ = min;
  return l;
}

bool Logger::enabled(Level l) const { return sh_ && static_cast<int>(l) >= static_cast<int>(min_); }

static const char* levelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

void Logger::log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!enabled(l)) return;
  std::string line = "time=" + logTime(sh_->now());
  line += " level=";
  line += levelName(l);
  line += " msg=";
  line += logValue(msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += logValue(a.value);
  }
  line += '\n';
  std::lock_guard<std::mutex> g(sh_->mu);
  sh_->sink(line);
}

static bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned char c = v[i];
    if (c == ' ' || c == '"' || c == '=' || c < 0x20 || c == 0x7f) return true;
    if (c >= 0x80) {
      size_t len = utf8SeqLen(v, i);
      if (len == 0 || !isPrintableRune(utf8Decode(v, i, len))) return true;
      i += len - 1;
    }
  }
  return false;
}

std::string logValue(std::string_view v) { return needsQuote(v) ? quote(v) : std::string(v); }

namespace {
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
int64_t tmSeconds(const std::tm& t) {
  return daysFromCivil(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) * 86400 + t.tm_hour * 3600 +
         t.tm_min * 60 + t.tm_sec;
}
}  // namespace

std::string logTime(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int msPart = static_cast<int>(ms - secs * 1000);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm lt{}, gt{};
  localCalendar(t, lt);
  utcCalendar(t, gt);
  int64_t off = tmSeconds(lt) - tmSeconds(gt);
  std::string zone;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    int64_t a = off < 0 ? -off : off;
    zone = strf("%c%02d:%02d", sign, static_cast<int>(a / 3600), static_cast<int>(a % 3600 / 60));
  }
  return strf("%04d-%02d-%02dT%02d:%02d:%02d.%03d%s", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
              lt.tm_hour, lt.tm_min, lt.tm_sec, msPart, zone.c_str());
}

}  // namespace orv
