// What the tray shows: the lines of its menu and its tooltip, in English or
// German, from the service's state and the status file. Portable, so that
// every text is tested on the host build; the window lives in win32/.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace orv::host {

// Longest tooltip, in UTF-16 units.
inline constexpr size_t kTrayTipMax = 127;

// The agent as one refresh of the tray sees it.
struct TrayView {
  std::string version;  // the running agent's, else the tray's own
  bool installed = false;
  bool running = false;
  int64_t started = 0;   // Unix seconds, 0 unknown
  int64_t lastPoll = 0;  // Unix seconds, 0 unknown
  std::string latest;    // announced by the node, empty unknown
  int64_t pid = 0;
};

// Local time of a Unix time (tests give a fixed zone).
using LocalTime = std::function<std::tm(int64_t)>;
LocalTime systemLocalTime();

struct TrayText {
  std::string tip;
  std::vector<std::string> lines;
};
TrayText trayLines(const TrayView& v, bool de, int64_t now, const LocalTime& local);

// "59 s ago" / "vor 59 s"; negative counts as 0.
std::string trayAgo(int64_t seconds, bool de);
// "Mar 5 14:07" / "05.03. 14:07".
std::string trayStartTime(int64_t unix, bool de, const LocalTime& local);
// a is a higher version than b; false when either is not a version.
bool newerVersion(const std::string& a, const std::string& b);
std::pair<std::vector<uint64_t>, bool> versionParts(const std::string& text);

// What one refresh of the tray does with its icon. The window code carries
// it out; the decisions are here so that they are tested on every build.
class TrayModel {
 public:
  enum class Op { None, Add, Modify };
  struct Step {
    bool quit = false;  // the agent process changed: this tray ends
    Op op = Op::None;
    std::u16string tip;
    bool warn = false;  // show the warning icon
  };
  // haveWarn: a warning icon exists.
  Step refresh(const TrayView& v, bool de, int64_t now, const LocalTime& local, bool haveWarn);
  // The result of the add or modify the step asked for.
  void done(const Step& s, bool ok);
  // The shell restarted: the icon must be added again.
  void taskbarRestarted() { added_ = false; }
  bool added() const { return added_; }
  void removed() { added_ = false; }
  const std::u16string& tip() const { return tip_; }

 private:
  int64_t pid_ = 0;
  bool added_ = false;
  std::u16string tip_;
  bool warnShown_ = false;
};

// The tooltip as the notification area takes it: UTF-16, at most
// kTrayTipMax units, never ending in half a surrogate pair.
std::u16string trayTip(const std::string& tip);

// A version text from the status file as it may be shown: printable, short.
std::string trayVersionText(const std::string& v);

}  // namespace orv::host
