"""The README's demo: scripts/run.sh on a settings directory of the test's
own (ORVIK_DEMO), queried with the lines it prints, stopped with Ctrl+C."""
import os
import re
import signal
import subprocess
import time

from conftest import ROOT


def readme_lines():
    """The ssh lines the README shows for the demo."""
    with open(os.path.join(ROOT, "README.md")) as f:
        return [m.group(1) for m in re.finditer(r"^(ssh -p PORT .*)$", f.read(), re.M)]


def test_demo_lines_query_and_ctrl_c_keeps_the_stopping_record(tmp_path):
    demo = str(tmp_path / "demo")
    out_path = tmp_path / "run.out"
    with open(out_path, "wb") as out:
        # A process group of its own: Ctrl+C on a terminal reaches all of it.
        proc = subprocess.Popen(["bash", "scripts/run.sh"], cwd=ROOT, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=dict(os.environ, ORVIK_DEMO=demo),
                                process_group=0)
    try:
        end = time.monotonic() + 240
        while time.monotonic() < end and proc.poll() is None:
            if "fingerprint --dir" in out_path.read_text(errors="replace"):
                break
            time.sleep(0.1)
        text = out_path.read_text(errors="replace")
        printed = [line.strip() for line in text.splitlines() if line.strip().startswith("ssh -p ")]
        port = re.search(r"ssh -p (\d+) ", printed[0]).group(1)
        shown = [line.replace("PORT", port).replace("demo/", demo + "/") for line in readme_lines()]
        assert printed == shown and len(shown) == 3, text
        assert all("-o IdentitiesOnly=yes" in line for line in printed)
        res = subprocess.run(printed[0].split(), capture_output=True, timeout=60,
                             env=dict(os.environ, SSH_AUTH_SOCK=""))
        assert res.returncode == 0 and b'"agent":"orvik-agent"' in res.stdout, res.stderr
        os.killpg(proc.pid, signal.SIGINT)
        assert proc.wait(timeout=20) == 0
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    # The record of the stop, on the terminal and in the log (the query's
    # disconnect may still come after it).
    stopping = 'msg="orvik-agent: stopping"'
    assert any(stopping in line for line in out_path.read_text(errors="replace").splitlines()[-2:])
    with open(os.path.join(demo, "agent.log")) as f:
        assert any(stopping in line for line in f.read().splitlines()[-2:])
