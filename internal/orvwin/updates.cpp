#include <algorithm>

#include "internal/orvproto/hint.h"
#include "internal/orvwin/slowsources.h"
#include "internal/orvwin/text.h"

namespace orv::win {

Result<ParsedUpdates> ParseUpdates(ByteView output, std::chrono::system_clock::time_point at) {
  auto unreadable = [](const Error& e) { return fail(e.wrap(proto::Hint("unreadable"))); };
  auto doc = decodePSJson(output);
  if (!doc) return unreadable(doc.error());
  if (auto o = objectOf(*doc, "output"); !o) return unreadable(o.error());
  auto fatal = flexStr(member(*doc, "fatal"), "fatal");
  if (!fatal) return unreadable(fatal.error());
  // The script always writes a boolean: a missing member is no reboot, but
  // a null (or anything else) is output it did not write, and could hide one.
  const Json& rb = member(*doc, "reboot");
  const bool rbGiven = doc->is_object() && doc->contains("reboot");
  if (rbGiven && !rb.is_boolean()) {
    return unreadable(Error::make(
        strf("reboot: cannot read %s as boolean", rb.is_string() ? "string" : rb.type_name())));
  }
  Num pending = num(member(*doc, "pending"));
  Num security = num(member(*doc, "security"));

  if (!fatal->empty()) return fail(clip("Windows Update: " + *fatal));
  if (!pending.ok) return fail("Windows Update: " + proto::Hint("no_count"));
  ParsedUpdates p;
  p.updates.Manager = "windows";
  p.updates.Pending = int64_t(std::min<uint64_t>(pending.u, kMaxPending));
  p.updates.Checked =
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  // More security updates than updates is a miscount: at most all of them.
  if (security.ok) p.updates.Security = int64_t(std::min(security.u, pending.u));
  p.reboot = rb.is_boolean() && rb.get<bool>();
  return p;
}

SlowProducer collectUpdates(PSFunc ps, std::shared_ptr<sys::Clock> clock) {
  return [ps = std::move(ps), clock = std::move(clock)](const Context& task) {
    Context ctx = task.withTimeout(kUpdatesLimit);
    SlowResult r;
    auto out = ps(ctx, std::string(scripts::updates));
    if (!out) {
      r.errs.push_back(proto::SectionErr{"updates", clip(out.error().text())});
      return r;
    }
    auto p = ParseUpdates(*out, clock->now());
    if (!p) {
      r.errs.push_back(proto::SectionErr{"updates", clip(p.error().text())});
      return r;
    }
    r.updates = p->updates;
    r.reboot = p->reboot;
    return r;
  };
}

}  // namespace orv::win
