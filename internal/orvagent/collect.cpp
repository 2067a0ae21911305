/*
 * Keeps and encodes the agent's status, reads bounded channel input and runs collects one at a
 * time. A request enters at doCollect, which calls Collect; that takes the slot, joins the
 * collector's report with the local round and returns it to be sent. In StatusState the mutex
 * keeps the latest version and its time a matching pair, while the last request time is atomic. An
 * acquire that returned true must be followed by one release.
 */
#include "internal/orvagent/collect.h"

#include <algorithm>

#include "internal/orvagent/answer.h"
#include "internal/orvagent/command.h"
#include "internal/orvagent/server.h"
#include "internal/orvproto/json.h"

namespace orv::agent {

// --- status ---

void StatusState::setLatest(const std::string& version, int64_t whenUnix) {
  if (!validVersion(version)) return;
  std::lock_guard lk(mu_);
  latest_ = version;
  at_ = whenUnix;
}

// PID stays 0 here, so encodeJSON leaves it out unless the caller fills it in.
Status StatusState::snapshot(const std::string& version) const {
  Status s;
  s.Version = version;
  s.Started = started_;
  s.LastRequest = lastReq_.load();
  std::lock_guard lk(mu_);
  s.Latest = latest_;
  s.LatestAt = at_;
  return s;
}

Result<std::string> encodeJSON(const Status& s) {
  proto::JsonWriter w;
  w.beginObject();
  w.member("version", s.Version);
  w.omitEmptyInt("pid", s.PID);
  w.memberInt("started", s.Started);
  w.omitEmptyInt("last_request", s.LastRequest);
  w.omitEmpty("latest", s.Latest);
  w.omitEmptyInt("latest_at", s.LatestAt);
  w.endObject();
  return w.finish();
}

// --- input ---

Result<Bytes> readStdin(ssh::Channel& ch, size_t limit, const Context& ctx) {
  Bytes out;
  Bytes buf(32 * 1024);
  for (;;) {
    auto n = ch.read(buf, ctx);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    // Checked before the append, so out never grows past limit: with limit 100 and 60 bytes held,
    // 40 more pass and 41 fail.
    if (out.size() + *n > limit)
      return fail(strf("input larger than %llu bytes", (unsigned long long)limit));
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

// --- the collect slot ---

bool CollectSlot::acquire(const Context& ctx) {
  std::unique_lock lk(mu_);
  while (busy_) {
    if (ctx.done()) return false;
    // Cancelling ctx does not signal cv_, so the wait is cut into slices of at most 50 ms to look
    // at ctx again.
    cv_.wait_for(lk, std::min<Duration>(ctx.remaining(), std::chrono::milliseconds(50)));
  }
  busy_ = true;
  return true;
}

void CollectSlot::release() {
  {
    std::lock_guard lk(mu_);
    busy_ = false;
  }
  cv_.notify_one();
}

// --- collect ---

Result<proto::Report> Server::Collect(const Context& ctx,
                                      const std::vector<std::string>& sections) {
  auto start = SteadyClock::now();
  Context d = ctx.withTimeout(cfg_.CollectTimeout);
  if (!collectSlot_.acquire(d)) {
    d.cancel();
    return fail("busy: another collect is still running");
  }
  // Declared only once the slot is won, so the busy return above cannot free a slot that another
  // collect holds.
  struct Release {
    CollectSlot& s;
    Context& d;
    ~Release() {
      d.cancel();
      s.release();
    }
  } release{collectSlot_, d};

  bool wantLocal =
      sections.empty() || std::find(sections.begin(), sections.end(), "local") != sections.end();
  std::vector<std::string> secs;
  for (const auto& s : sections)
    if (s != "local") secs.push_back(s);
  // A request for just "local" leaves secs empty, as an empty request does; this flag keeps the
  // former from running the collector.
  bool onlyLocal = !sections.empty() && secs.empty();

  std::shared_ptr<LocalRound> round;
  if (wantLocal && local_) round = local_->begin();

  std::optional<proto::Report> rep;
  if (cfg_.Collector && !onlyLocal) rep = cfg_.Collector->Collect(d, secs);
  if (!rep) {
    rep.emplace();
    if (!cfg_.Collector && !onlyLocal) rep->Errors.push_back({"*", "no collector for windows"});
  }
  rep->V = 1;
  if (rep->Time == 0)
    rep->Time =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch())
            .count();
  if (round) {
    rep->Local.clear();
    // Counted from start, so waiting for the slot uses it up too: a 20 s timeout puts this
    // deadline 15 s after entry.
    local_->finish(round, d.withDeadline(start + cfg_.CollectTimeout * 3 / 4), *rep);
  }
  return std::move(*rep);
}

void Server::doCollect(const Context& tok, ssh::Channel& ch,
                       const std::vector<std::string>& sections) {
  // The node went away: the channel goes with it, nothing is sent.
  auto reg = tok.onCancel([&ch] { ch.close(); });
  auto r = Collect(tok, sections);
  if (!r) return failAnswer(ch, r.error().text(), tok);
  writeJSON(ch, proto::encodeJSON(*r), kCollectAnswerLimit, 0, tok);
}

}  // namespace orv::agent
