#include "internal/orvagent/server/collect.h"

#include <algorithm>

#include "internal/orvagent/server/answer.h"
#include "internal/orvagent/server/server_impl.h"
#include "internal/orvproto/json.h"

namespace orv::agent {

// --- collect ---

Result<proto::Report> ServerImpl::Collect(const Context& ctx,
                                          const std::vector<std::string>& sections) {
  auto start = SteadyClock::now();
  Context d = ctx.withTimeout(cfg_.CollectTimeout);
  if (!collectSlot_.acquire(d)) {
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
  } release{collectSlot_, d};

  bool wantLocal =
      sections.empty() || std::find(sections.begin(), sections.end(), "local") != sections.end();
  std::vector<std::string> secs;
  for (const auto& s : sections)
    if (s != "local") secs.push_back(s);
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
    local_->finish(round, d.withDeadline(start + cfg_.CollectTimeout * 3 / 4), *rep);
  }
  return std::move(*rep);
}

void ServerImpl::doCollect(const Context& tok, ssh::Channel& ch,
                           const std::vector<std::string>& sections) {
  // The node went away: the channel goes with it, nothing is sent.
  auto reg = tok.onCancel([&ch] { ch.close(); });
  auto r = Collect(tok, sections);
  if (!r) return failAnswer(ch, r.error().text(), tok);
  writeJSON(ch, proto::encodeJSON(*r), kCollectAnswerLimit, 0, tok);
}

}  // namespace orv::agent
