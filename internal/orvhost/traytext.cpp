#include "internal/orvhost/traytext.h"

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/orvwin/text.h"

namespace orv::host {

namespace {

constexpr const char* kDash = " \xE2\x80\x93 ";  // blank, en dash, blank

struct Words {
  const char *notInstalled, *running, *since, *notRunning;
  const char *shortNotInstalled, *shortRunning, *shortNotRunning;
  const char *neverPolled, *lastPoll;
  const char *noLatest, *available, *availableTail, *upToDate, *tipAvailable;
};

const Words kEnglish = {"Service is not installed",
                        "Service is running",
                        " since ",
                        "Service is not running",
                        "not installed",
                        "running",
                        "not running",
                        "Not polled by the node yet",
                        "Last poll by the node: ",
                        "Update: no information from the node yet",
                        "Update available: ",
                        " \xE2\x80\x93 installed via Kelmar",
                        "Update: up to date",
                        " \xE2\x80\x93 update available: "};
const Words kGerman = {"Dienst ist nicht eingerichtet",
                       "Dienst l\xC3\xA4uft",
                       " seit ",
                       "Dienst l\xC3\xA4uft nicht",
                       "nicht eingerichtet",
                       "l\xC3\xA4uft",
                       "l\xC3\xA4uft nicht",
                       "Noch keine Abfrage durch die Node",
                       "Letzte Abfrage durch die Node: ",
                       "Update: noch keine Angabe der Node",
                       "Update verf\xC3\xBCgbar: ",
                       " \xE2\x80\x93 Einspielen \xC3\xBC"
                       "ber Kelmar",
                       "Update: aktuell",
                       " \xE2\x80\x93 Update verf\xC3\xBCgbar: "};

}  // namespace

LocalTime systemLocalTime() {
  return [](int64_t unix) {
    std::tm tm{};
    std::time_t t = static_cast<std::time_t>(unix);
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
  };
}

std::string trayAgo(int64_t s, bool de) {
  if (s < 0) s = 0;
  int64_t n = s;
  const char* unit = "s";
  if (s >= 3600) {
    n = s / 3600;
    unit = "h";
  } else if (s >= 60) {
    n = s / 60;
    unit = "min";
  }
  return de ? strf("vor %lld %s", static_cast<long long>(n), unit)
            : strf("%lld %s ago", static_cast<long long>(n), unit);
}

std::string trayStartTime(int64_t unix, bool de, const LocalTime& local) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = local(unix);
  int mon = tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 0;
  if (de) return strf("%02d.%02d. %02d:%02d", tm.tm_mday, mon + 1, tm.tm_hour, tm.tm_min);
  return strf("%s %d %02d:%02d", months[mon], tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::pair<std::vector<uint64_t>, bool> versionParts(const std::string& text) {
  std::string_view s = trimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  s = s.substr(0, s.find('-'));
  s = s.substr(0, s.find('+'));
  std::vector<uint64_t> parts;
  for (;;) {
    size_t dot = s.find('.');
    std::string_view p = s.substr(0, dot);
    if (p.empty() || p.size() > 19) return {{}, false};
    uint64_t n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return {{}, false};
      n = n * 10 + uint64_t(c - '0');
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return {parts, !parts.empty()};
}

bool newerVersion(const std::string& a, const std::string& b) {
  auto [pa, oka] = versionParts(a);
  auto [pb, okb] = versionParts(b);
  if (!oka || !okb) return false;
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

TrayText trayLines(const TrayView& v, bool de, int64_t now, const LocalTime& local) {
  const Words& w = de ? kGerman : kEnglish;
  TrayText t;
  std::string title = "Orvik-Agent " + v.version;
  t.lines.push_back(title);
  const char* state;
  if (!v.installed) {
    t.lines.push_back(w.notInstalled);
    state = w.shortNotInstalled;
  } else if (v.running) {
    std::string l = w.running;
    if (v.started > 0) l += w.since + trayStartTime(v.started, de, local);
    t.lines.push_back(l);
    state = w.shortRunning;
  } else {
    t.lines.push_back(w.notRunning);
    state = w.shortNotRunning;
  }
  if (v.installed && v.running) {
    t.lines.push_back(v.lastPoll > 0 ? w.lastPoll + trayAgo(now - v.lastPoll, de)
                                     : std::string(w.neverPolled));
  }
  bool newer = !v.latest.empty() && newerVersion(v.latest, v.version);
  if (v.latest.empty()) {
    t.lines.push_back(w.noLatest);
  } else if (newer) {
    t.lines.push_back(w.available + v.latest + w.availableTail);
  } else {
    t.lines.push_back(w.upToDate);
  }
  t.tip = title + kDash + state;
  if (newer) t.tip += w.tipAvailable + v.latest;
  return t;
}

std::u16string trayTip(const std::string& tip) {
  std::u16string out;
  for (size_t i = 0; i < tip.size();) {
    size_t n = utf8SeqLen(tip, i);
    uint32_t cp = n ? utf8Decode(tip, i, n) : 0xFFFD;
    i += n ? n : 1;
    if (cp >= 0x10000) {
      if (out.size() + 2 > kTrayTipMax) break;
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      if (out.size() + 1 > kTrayTipMax) break;
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

TrayModel::Step TrayModel::refresh(const TrayView& v, bool de, int64_t now, const LocalTime& local,
                                   bool haveWarn) {
  Step s;
  if (v.pid != 0) {
    if (pid_ == 0) pid_ = v.pid;
    // A tray never outlives the agent process it first saw running.
    if (pid_ != v.pid) {
      s.quit = true;
      return s;
    }
  }
  s.tip = trayTip(trayLines(v, de, now, local).tip);
  s.warn = !v.running && haveWarn;
  if (!added_) {
    s.op = Op::Add;
  } else if (s.tip != tip_ || s.warn != warnShown_) {
    s.op = Op::Modify;
  }
  tip_ = s.tip;
  warnShown_ = s.warn;
  return s;
}

void TrayModel::done(const Step& s, bool ok) {
  if (s.op == Op::Add) added_ = ok;  // a failed add is tried again next time
}

std::string trayVersionText(const std::string& v) { return win::clip(v, 64); }

}  // namespace orv::host
