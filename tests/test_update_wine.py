"""The signed update of orvik-agent.exe under Wine: Windows does not let a running
program file be replaced, so the running file moves aside, the new one takes its
name, and the rollback (which runs inside the new, running version) does the same."""
import json
import os
import shutil
import subprocess
import time

import pytest

from conftest import BUILD, ROOT, end_wine_prefix, free_port, make_key, run_ssh, wait_for_port

WIN_BUILD = os.path.join(ROOT, "build", "windows")
if os.environ.get("ORVIK_EXE"):
    WIN_BUILD = os.path.dirname(os.environ["ORVIK_EXE"])
KEYED = os.path.join(WIN_BUILD, "orvik-agent-keyed.exe")
NEXT = os.path.join(WIN_BUILD, "orvik-agent-next.exe")
RELEASE_KEY = os.path.join(WIN_BUILD, "test-release", "release.key")
TOOL = os.path.join(BUILD, "orvik-release")  # signing is the same on every platform

pytestmark = pytest.mark.skipif(not all(os.path.isfile(p) for p in (KEYED, NEXT, RELEASE_KEY, TOOL)),
                                reason="Windows update variants or host release tool missing")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def win(path):
    return "Z:" + str(path).replace("/", "\\")


class WinePrefix:
    """One private prefix for every process of the test: the restarted agent
    lives on in it after the process we started has ended."""

    def __init__(self, tmp_path):
        self.path = tmp_path / "wineprefix"
        self.env = {**os.environ, "WINEPREFIX": str(self.path), "WINEDEBUG": "-all",
                    "WINEDLLOVERRIDES": "mscoree,mshtml=;winedbg.exe=d"}

    def start(self, args, log_path, confirm_ms):
        env = {**self.env, "ORVIK_TEST_CONFIRM_MS": str(confirm_ms)}
        log = open(log_path, "ab")
        return subprocess.Popen(["wine"] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=log, env=env)

    def kill(self):
        end_wine_prefix(self.path, self.env)


@pytest.fixture
def prefix(tmp_path):
    p = WinePrefix(tmp_path)
    yield p
    p.kill()
    shutil.rmtree(p.path, ignore_errors=True)


def info_version(port, key, timeout=90.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        res = run_ssh(port, key, "info", "-o", "ConnectTimeout=3", timeout=20)
        if res.returncode == 0:
            return json.loads(res.stdout)["version"]
        time.sleep(0.3)
    raise AssertionError("no agent answers")


def test_update_replaces_the_running_exe_and_rolls_back(tmp_path, prefix):
    prog = tmp_path / "prog"
    prog.mkdir()
    exe = prog / "orvik-agent.exe"
    shutil.copy(KEYED, exe)
    settings = tmp_path / "settings"
    settings.mkdir(mode=0o700)
    node = make_key(tmp_path, name="node")
    shutil.copy(node + ".pub", settings / "keys")
    port = free_port()
    args = [str(exe), "run", "--dir", win(settings), "--listen", "127.0.0.1", "--port", str(port)]
    log_path = tmp_path / "agent.log"
    first = prefix.start(args, log_path, confirm_ms=600000)
    wait_for_port(port, timeout=120, proc=first)
    current = info_version(port, node)

    nxt_version = subprocess.run(["wine", NEXT, "version"], env=prefix.env, capture_output=True,
                                 text=True, timeout=60).stdout.split()[1]
    header = subprocess.run([TOOL, "sign", RELEASE_KEY, nxt_version, NEXT], check=True,
                            capture_output=True).stdout
    res = run_ssh(port, node, "update", input=header + read(NEXT), timeout=120)
    assert json.loads(res.stdout) == {"ok": True, "version": nxt_version}, read(log_path)
    assert first.wait(timeout=60) == 0

    # P is the new file, P.old the previous one; the moved-aside running file
    # goes once nothing runs from it.
    assert info_version(port, node) == nxt_version
    assert read(exe) == read(NEXT)
    assert read(str(exe) + ".old") == read(KEYED)
    marker = json.loads(read(str(exe) + ".update"))
    assert marker == {"from": current, "to": nxt_version, "starts": 1}

    # The new version dies unconfirmed; its next start puts the old file back
    # while it runs from P itself.
    prefix.kill()
    again = prefix.start(args, log_path, confirm_ms=600000)
    assert again.wait(timeout=120) == 0
    assert info_version(port, node) == current
    assert read(exe) == read(KEYED)
    assert read(str(exe) + ".failed") == f"{nxt_version}\n".encode()
    assert not os.path.exists(str(exe) + ".update")
    log = read(log_path).decode(errors="replace")
    assert "new version did not start properly - previous version restored" in log
    res = run_ssh(port, node, "update", input=header + read(NEXT), timeout=120)
    assert json.loads(res.stdout)["error"] == f"version {nxt_version} did not start on this host before - refused"
    # Nothing received is left; a running file moved aside stays until a start
    # finds it free.
    names = set(os.listdir(prog)) - {"orvik-agent.exe.run"}  # the start's own hard link
    assert {"orvik-agent.exe", "orvik-agent.exe.failed"} <= names
    assert all(n.startswith(".orvik-agent.exe.prev-") for n in names - {"orvik-agent.exe", "orvik-agent.exe.failed"}), names
