#include "internal/orvagent/server/collect.h"

#include <algorithm>

#include "internal/orvagent/server/answer.h"
#include "internal/orvagent/server/server_impl.h"
#include "internal/orvproto/json.h"

namespace orv::agent {

// --- collect ---

Result<proto::Report> CollectCommand::collect(const Context& ctx,
                                              const std::vector<std::string>& sections) {
  const Config& cfg = srv_.config();
  LocalRunner* local = srv_.local();
  auto start = SteadyClock::now();
  Context d = ctx.withTimeout(cfg.CollectTimeout);
  if (!slot_.acquire(d)) {
    d.cancel();
    return fail("busy: another collect is still running");
  }
  struct Release {
    CollectSlot& s;
    Context& d;
    ~Release() {
      d.cancel();
      s.release();
    }
  } release{slot_, d};

  bool wantLocal =
      sections.empty() || std::find(sections.begin(), sections.end(), "local") != sections.end();
  std::vector<std::string> secs;
  for (const auto& s : sections)
    if (s != "local") secs.push_back(s);
  bool onlyLocal = !sections.empty() && secs.empty();

  std::shared_ptr<LocalRound> round;
  if (wantLocal && local) round = local->begin();

  std::optional<proto::Report> rep;
  if (cfg.Collector && !onlyLocal) rep = cfg.Collector->Collect(d, secs);
  if (!rep) {
    rep.emplace();
    if (!cfg.Collector && !onlyLocal) rep->Errors.push_back({"*", "no collector for windows"});
  }
  rep->V = 1;
  if (rep->Time == 0)
    rep->Time =
        std::chrono::duration_cast<std::chrono::milliseconds>(srv_.clock().now().time_since_epoch())
            .count();
  if (round) {
    rep->Local.clear();
    local->finish(round, d.withDeadline(start + cfg.CollectTimeout * 3 / 4), *rep);
  }
  return std::move(*rep);
}

void CollectCommand::exec(const SessionCtx& s, const std::vector<std::string>& sections) {
  srv_.noteRequest();
  // The node went away: the channel goes with it, nothing is sent.
  auto reg = s.tok.onCancel([&ch = s.ch] { ch.close(); });
  auto r = collect(s.tok, sections);
  if (!r) return failAnswer(s.ch, r.error().text(), s.tok);
  writeJSON(s.ch, proto::encodeJSON(*r), kCollectAnswerLimit, 0, s.tok);
}

}  // namespace orv::agent
