/*
 * Runs the check scripts of one directory in the background and adds their latest results to a
 * report. A query calls begin, which lists the scripts and starts those that are due on threads of
 * their own, and then finish with the same round, which waits for these runs and copies results.
 * Results stay in state_ between rounds, so a script with an interval, or one still running, is
 * reported from its last run. Queries and script threads share this state under Runner's mu_.
 * close stops the runs and returns when the last task has ended.
 */
#include "internal/orvagent/local/localrunner.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/orvagent/local/localformat.h"
#include "internal/orvagent/local/localproc.h"
#include "internal/orvagent/local/localtrust.h"
#include "internal/sys/fs.h"

namespace orv::agent {

namespace {

constexpr size_t kMaxScripts = 64;
constexpr size_t kMaxChecks = 2000;
constexpr size_t kMaxRejectsLogged = 256;
constexpr const char* kSection = "local";

// Fired once when a run ends.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;

  // fired changes under mu, so a waiter between its test and its sleep cannot miss the wake-up.
  void fire() {
    std::lock_guard lk(mu);
    fired = true;
    cv.notify_all();
  }
  // Until fired or ctx is done.
  void wait(const Context& ctx) {
    // Registered before mu is locked, since the callback locks mu itself. As lk is declared later,
    // it is also released before reg goes away.
    auto reg = ctx.onCancel([this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    // The loop covers spurious wake-ups and a passed deadline alike. The caller is not told which
    // of the two ended the wait and has to look at the state.
    while (!fired && !ctx.done()) {
      if (auto dl = ctx.deadline())
        cv.wait_until(lk, *dl);
      else
        cv.wait(lk);
    }
  }
};

// Slots for running scripts; waiting ends when the runner stops.
class Slots {
 public:
  explicit Slots(size_t n) : free_(n) {}
  bool acquire(const Context& stop) {
    auto reg = stop.onCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return free_ > 0 || stop.done(); });
    // A stop wins even when a slot is free, so no new script starts while the runner closes. True
    // means that the caller must call release once.
    if (free_ == 0 || stop.done()) return false;
    --free_;
    return true;
  }
  void release() {
    std::lock_guard lk(mu_);
    ++free_;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
};

struct localScript {
  std::string path;  // resolved
  std::string name;  // as notes and checks show it: file, or N/file
  Duration every{0};
};

// What one run leaves behind. reject marks notes that say why the script was refused; finish logs
// these as well as reporting them.
struct result {
  std::vector<proto::LocalCheck> checks;
  std::vector<std::string> notes;
  bool reject = false;
};

// The memory of one script between rounds, guarded by Runner's mu_. have turns true when the first
// run ends, and at is the time the last run ended, not when it started. done belongs to the latest
// run and is replaced when another one starts.
struct localState {
  std::string path;
  bool running = false;
  std::shared_ptr<Signal> done;
  bool have = false;
  SteadyClock::time_point at;
  result last;
};

// What begin hands over to finish. wait holds the signals of the runs this round started, so a
// script still busy from an earlier round does not hold it up.
struct Round : LocalRound {
  std::vector<localScript> scripts;
  std::vector<std::string> notes;
  std::vector<std::shared_ptr<Signal>> wait;
};

// The interval of a directory name: a decimal 1..86400 (sign and leading
// zeros accepted), else 0.
int intervalOf(const std::string& name) {
  size_t i = 0;
  bool neg = false;
  // A sign is stepped over here, so +060 gives 60; a minus sign makes the result 0 at the end.
  if (i < name.size() && (name[i] == '+' || name[i] == '-')) neg = name[i++] == '-';
  if (i == name.size()) return 0;
  long v = 0;
  for (; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    v = v * 10 + (name[i] - '0');
    // Checked after each digit, so v cannot overflow however long the name is.
    if (v > 86400) return 0;
  }
  if (neg || v < 1) return 0;
  return static_cast<int>(v);
}

bool hidden(const std::string& name) {
  // The empty test comes first because name[0] and back() need a character.
  return name.empty() || name[0] == '.' || name.back() == '~';
}

// mu_ is not held while the directory is read, a script runs, a signal is awaited or a message is
// logged, so a slow script does not block other queries.
class Runner : public LocalRunner, public std::enable_shared_from_this<Runner> {
 public:
  // base_ derives from the background context, so a run outlives the query that started it and
  // ends with its own limit or with close. slots_ reads tune_, which must therefore stay declared
  // before it.
  Runner(std::string dir, Logger log, LocalRunnerTuning t)
      : dir_(std::move(dir)),
        log_(std::move(log)),
        tune_(std::move(t)),
        base_(Context::background().withCancel()),
        slots_(tune_.slots) {
    if (!tune_.now) tune_.now = [] { return SteadyClock::now(); };
    if (!tune_.exec) tune_.exec = runCmd;
  }

  std::shared_ptr<LocalRound> begin() override {
    auto round = std::make_shared<Round>();
    // Reads the disk before mu_ is taken.
    list(*round);
    auto now = tune_.now();
    std::lock_guard lk(mu_);
    std::set<std::string> listed;
    for (const auto& s : round->scripts) {
      listed.insert(s.name);
      auto& st = state_[s.name];
      // A name that now resolves to another path starts afresh. A run of the old path keeps its
      // own state object alive and writes its result there, where no later round reads it.
      if (!st || st->path != s.path) {
        st = std::make_shared<localState>();
        st->path = s.path;
      }
      // Interval 0 means a run in each round unless one is still going. With 300 s and a last run
      // that ended at second 1000, the script is due from second 1300; until then its stored
      // result is used.
      bool due = !st->running && (s.every == Duration(0) || !st->have || now - st->at >= s.every);
      if (!due || closed_) continue;
      // All of this is set under mu_ before the thread exists, so a second begin does not start
      // the script twice and close counts the task.
      st->running = true;
      st->done = std::make_shared<Signal>();
      round->wait.push_back(st->done);
      ++tasks_;
      // The thread is detached; its shared pointer keeps the Runner alive until the task returns.
      std::thread([self = shared_from_this(), s, st] { self->task(s, st); }).detach();
    }
    // Forgets scripts that are no longer listed, so one that comes back later runs as if new.
    for (auto it = state_.begin(); it != state_.end();)
      it = listed.count(it->first) ? std::next(it) : state_.erase(it);
    return round;
  }

  void finish(const std::shared_ptr<LocalRound>& r, const Context& ctx,
              proto::Report& report) override {
    // A null round or one of another type leaves the report untouched.
    auto* round = dynamic_cast<Round*>(r.get());
    if (!round) return;
    // Ends early when the query's context is done. Runs that are not ready by then go on, and this
    // report uses their previous result.
    for (const auto& s : round->wait) s->wait(ctx);

    std::vector<std::string> rejects = round->notes;
    std::vector<result> results;
    {
      std::lock_guard lk(mu_);
      for (const auto& s : round->scripts) {
        auto it = state_.find(s.name);
        // Another begin may have changed state_ during the wait; a script that is gone or has a
        // new path is left out.
        if (it == state_.end() || it->second->path != s.path) continue;
        const auto& st = *it->second;
        if (st.have) {
          results.push_back(st.last);
          if (st.last.reject)
            rejects.insert(rejects.end(), st.last.notes.begin(), st.last.notes.end());
        } else {
          results.push_back(
              {{}, {s.name + ": running for the first time - result follows with the next query"}});
        }
      }
    }
    logRejects(rejects);

    for (const auto& n : round->notes) report.Notes.push_back({kSection, n});
    bool full = false;
    for (const auto& res : results) {
      for (const auto& c : res.checks) {
        // Counts what the report already holds, too. The note appears with the first check over
        // the limit: 2000 checks give none, 2001 give one.
        if (report.Local.size() >= kMaxChecks) {
          report.Notes.push_back(
              {kSection, strf("more than %zu local checks - rest dropped", kMaxChecks)});
          full = true;
          break;
        }
        report.Local.push_back(c);
      }
      if (full) break;
    }
    // Notes of all results are added even when their checks were dropped.
    for (const auto& res : results)
      for (const auto& n : res.notes) report.Notes.push_back({kSection, n});
  }

  void close() override {
    {
      std::lock_guard lk(mu_);
      // Set before the cancel and the wait, so that no later begin can add a task.
      closed_ = true;
    }
    base_.cancel();
    std::unique_lock lk(mu_);
    tasksDone_.wait(lk, [&] { return tasks_ == 0; });
  }

 private:
  void list(Round& round) {
    auto info = sys::statNoFollow(dir_);
    // A missing directory means no scripts and no note. A link is passed on to checkDir, which
    // decides about it.
    if (!info || !info->exists || !(info->isDir || info->isLink)) return;
    if (Error e = checkDir(dir_)) {
      round.notes.push_back("local.d ignored: " + e.text());
      return;
    }
    walk(round, dir_, "", Duration(0), true);
  }

  // Goes one level deep: the top directory holds scripts for each round and folders named by their
  // interval. For dir/300/a.ps1 the prefix is "300/" and every is 300 s. Folders inside an
  // interval folder are skipped without a note.
  void walk(Round& round, const std::string& dir, const std::string& prefix, Duration every,
            bool top) {
    auto names = sys::listDir(dir);
    if (!names) {
      round.notes.push_back(prefix + ": " + names.error().text());
      return;
    }
    for (const auto& name : *names) {
      if (hidden(name)) continue;
      std::string path = sys::joinPath(dir, name);
      auto info = sys::statNoFollow(path);
      // An entry whose status cannot be read goes on to checkScript as a file.
      if (info && info->isDir) {
        if (!top) continue;
        int n = intervalOf(name);
        if (n == 0) {
          // Noted like any other refusal: a folder the administrator meant
          // as an interval would otherwise be skipped without a word.
          round.notes.push_back(name +
                                " ignored: folder name is not a number of seconds (1 to 86400)");
          continue;
        }
        if (Error e = checkDir(path)) {
          round.notes.push_back(name + " ignored: " + e.text());
          continue;
        }
        walk(round, path, name + "/", std::chrono::seconds(n), false);
        continue;
      }
      // scripts is shared by all folders of the round, so the limit holds for them together.
      // Refused files do not use it up.
      if (round.scripts.size() >= kMaxScripts) {
        round.notes.push_back(strf("more than %zu scripts - rest ignored", kMaxScripts));
        return;
      }
      std::string display = prefix + name;
      auto real = checkScript(path);
      if (!real) {
        round.notes.push_back(display + " ignored: " + real.error().text());
        continue;
      }
      round.scripts.push_back({*real, display, every});
    }
  }

  // The body of a script thread. Whatever happens, it stores a result, fires the signal and then
  // lowers tasks_.
  void task(const localScript& s, const std::shared_ptr<localState>& st) {
    result res;
    if (!slots_.acquire(base_)) {
      res.notes.push_back(s.name + ": not run (agent stopping)");
    } else {
      res = runOne(s);
      slots_.release();
    }
    // Takes the signal out under the lock, because once running is false another begin may put a
    // new one into st->done. The result is stored before the signal fires, so a finish woken by it
    // finds the new result.
    auto done = [&] {
      std::lock_guard lk(mu_);
      st->running = false;
      st->have = true;
      st->at = tune_.now();
      st->last = std::move(res);
      return st->done;
    }();
    done->fire();
    // The last use of shared state: at 0, close may return.
    std::lock_guard lk(mu_);
    if (--tasks_ == 0) tasksDone_.notify_all();
  }

  result runOne(const localScript& s) {
    result res;
    // Checked again right before the run, and the run starts exactly the
    // file checked: Linux executes the checked descriptor itself (so a
    // rename or a link put in its place afterwards is never run); Windows
    // holds the checked handle, shared for reading only, until the run has
    // ended, so that meanwhile the file can be neither written nor renamed
    // nor deleted, and the path the process starts from still names it.
    auto held = openScript(s.path);
    if (!held) {
      res.notes.push_back(s.name + " ignored: " + held.error().text());
      res.reject = true;
      return res;
    }
    // Derived from base_, so close ends the run as well as the time limit. The limit starts after
    // a slot was obtained and does not include the time spent waiting for one.
    auto ctx = base_.withTimeout(tune_.limit);
    limitBuf out(kLocalOutputMax);
    sys::ChildSpec cmd = scriptCmd(s.path);
    // The script is the program itself (an .exe, or on Linux any script
    // with its own interpreter line); an interpreter of .bat or .ps1 reads
    // it by the held path.
    if (cmd.program == s.path) cmd.programFile = held->native();
    ScriptRun run = tune_.exec(ctx, cmd, out);
    // Tested before err, so a time-out gives one note. In both cases the output collected so far
    // is still parsed below.
    if (run.timedOut) {
      res.notes.push_back(
          strf("%s: time limit of %lld s exceeded - script stopped", s.name.c_str(),
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::seconds>(tune_.limit).count())));
    } else if (run.err) {
      res.notes.push_back(s.name + ": " + run.err.text());
    }
    Bytes& kept = out.bytes();
    if (out.over()) {
      // Keep whole lines only.
      auto lf = std::find(kept.rbegin(), kept.rend(), '\n');
      // rend() - lf is the length up to and including the last line feed: "ab\ncd" keeps 3 bytes.
      // Without a line feed it is 0 and nothing is kept.
      kept.resize(static_cast<size_t>(kept.rend() - lf));
      res.notes.push_back(
          strf("%s: output larger than %zu bytes - truncated", s.name.c_str(), kLocalOutputMax));
    }
    auto parsed = ParseLocal(asText(kept), s.name);
    res.checks = std::move(parsed.checks);
    if (parsed.unreadable > 0)
      res.notes.push_back(strf("%s: %d unreadable lines", s.name.c_str(), parsed.unreadable));
    return res;
  }

  // Logs a reason when it first appears, not in each round. warned_ becomes the set of this round,
  // so a reason that goes away and returns is logged again.
  void logRejects(std::vector<std::string> rejects) {
    if (rejects.size() > kMaxRejectsLogged) {
      rejects.resize(kMaxRejectsLogged);
      rejects.push_back(strf("more than %zu rejected - rest not logged", kMaxRejectsLogged));
    }
    std::vector<std::string> toLog;
    {
      std::lock_guard lk(mu_);
      std::set<std::string> now;
      for (const auto& r : rejects) {
        // The same text twice in one round is logged once.
        if (!now.insert(r).second) continue;
        if (!warned_.count(r)) toLog.push_back(r);
      }
      warned_ = std::move(now);
    }
    for (const auto& r : toLog) log_.warn("orvik-agent: local.d: not run", {{"reason", r}});
  }

  std::string dir_;
  Logger log_;
  LocalRunnerTuning tune_;
  Context base_;
  Slots slots_;

  // Guards the members below and the contents of the localState objects.
  std::mutex mu_;
  std::condition_variable tasksDone_;
  size_t tasks_ = 0;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<localState>> state_;
  std::set<std::string> warned_;
};

}  // namespace

std::shared_ptr<LocalRunner> newLocalRunner(const std::string& dir, const Logger& log,
                                            LocalRunnerTuning tuning) {
  // The Runner must be owned by a shared_ptr, as begin calls shared_from_this.
  return std::make_shared<Runner>(dir, log, std::move(tuning));
}

std::shared_ptr<LocalRunner> newLocalRunner(const std::string& dir, const Logger& log) {
  // Default tuning; the constructor fills in the steady clock and runCmd.
  return newLocalRunner(dir, log, {});
}

}  // namespace orv::agent
