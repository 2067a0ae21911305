#include "internal/orvwin/powershell.h"
#include "internal/sys/child.h"

namespace orv::win {

ProcRunner defaultProcRunner() {
  return [](const Context& ctx, const ProcSpec& spec, LimitWriter& out, LimitWriter& err) {
    sys::ChildSpec c;
    c.program = spec.exe;
    c.args = spec.args;
    c.stdoutMode = sys::ChildOut::Capture;
    c.stderrMode = sys::ChildOut::Capture;
    // One byte past each cap tells the writer that more was offered.
    c.stdoutCap = kPSOutMax + 1;
    c.stderrCap = kPSErrMax + 1;
    c.drainWait = spec.drain;
    c.hideWindow = spec.noWindow;
    sys::ChildResult r = sys::runChild(ctx, c);
    (void)out.Write(r.out);
    if (r.outCut) (void)out.Write(asBytes("+"));
    (void)err.Write(r.errOut);
    return ProcEnd{r.failure()};
  };
}

}  // namespace orv::win
