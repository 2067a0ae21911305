#include "internal/orvagent/server/info.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/orvagent/server/answer.h"
#include "internal/orvagent/server/server_impl.h"
#include "internal/orvagent/shared/cleantext.h"
#include "internal/orvproto/json.h"

namespace orv::agent {

std::string windowsName(std::string productName, std::string displayVersion, uint32_t build,
                        uint8_t productType) {
  std::string name(trimSpace(productName));
  if (name.empty()) name = "Windows";
  // Windows 11 still calls itself Windows 10 in the registry.
  if (build >= 22000 && productType == sys::kProductWorkstation && name.starts_with("Windows 10"))
    name.replace(0, 10, "Windows 11");
  std::string dv(trimSpace(displayVersion));
  if (!dv.empty()) name += " " + dv;
  return cleanText(name, 100);
}

void fillHostInfo(Info& info, const sys::HostFacts& f, int64_t nowUnixMs) {
  info.Hostname = f.hostname;
  if (!f.platform.empty() || !f.kernel.empty()) {
    info.Platform = cleanText(f.platform, 100);
    info.Kernel = cleanText(f.kernel, 100);
  } else {
    info.Platform = windowsName(f.productName, f.displayVersion, f.build, f.productType);
    if (f.major || f.minor || f.build) {
      info.Kernel =
          std::to_string(f.major) + "." + std::to_string(f.minor) + "." + std::to_string(f.build);
      if (f.ubr != 0) info.Kernel += "." + std::to_string(f.ubr);
    }
  }
  int64_t boot = (nowUnixMs - int64_t(f.uptimeMs)) / 1000;
  info.BootTime = f.uptimeMs > 0 && boot > 0 ? boot : 0;
}

Result<std::string> encodeJSON(const Info& v) {
  proto::JsonWriter w;
  w.beginObject();
  w.memberInt("v", v.V);
  w.member("agent", v.Agent);
  w.member("version", v.Version);
  w.member("os", v.OS);
  w.member("arch", v.Arch);
  w.member("hostname", v.Hostname);
  w.omitEmpty("platform", v.Platform);
  w.omitEmpty("kernel", v.Kernel);
  w.omitEmptyStrings("caps", v.Caps);
  w.omitEmptyInt("boot", v.BootTime);
  w.endObject();
  return w.finish();
}

// The answer of the info command.
Info InfoCommand::info() {
  const Config& cfg = srv_.config();
  Info i;
  i.Version = cfg.Version;
  sys::HostFacts facts = cfg.HostFacts ? cfg.HostFacts() : sys::hostFacts();
  fillHostInfo(
      i, facts,
      std::chrono::duration_cast<std::chrono::milliseconds>(srv_.clock().now().time_since_epoch())
          .count());
  if (auto* cp = dynamic_cast<CapsProvider*>(cfg.Collector.get())) i.Caps = cp->Caps();
  if (srv_.local() && std::find(i.Caps.begin(), i.Caps.end(), "local") == i.Caps.end())
    i.Caps.push_back("local");
  return i;
}

void InfoCommand::exec(const SessionCtx& s, const std::vector<std::string>& args) {
  if (!args.empty()) srv_.setLatest(args[0], srv_.nowUnix());
  srv_.noteRequest();
  writeJSON(s.ch, encodeJSON(info()), kInfoAnswerLimit, 0, s.tok);
}

}  // namespace orv::agent
