"""The PowerShell sections end to end: the agent (host build, and the .exe under Wine) with no
PowerShell, and with the stand-in powershell.exe of the build tree found where Windows keeps
the real one (under SystemRoot), answering the agent's own scripts."""
import json
import os
import shutil
import subprocess
import tempfile
import time

import pytest

from conftest import build_path, end_wine_prefix, free_port, run_ssh

BIN = os.environ.get("ORVIK_BIN") or build_path("orvik-agent")
EXE = os.environ.get("ORVIK_EXE") or os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                                  "build", "windows", "orvik-agent.exe")
STANDIN = build_path("ps_standin")
FIRST_CAPS = ["cpu", "mem", "fs", "disk", "net", "winsvc", "reboot"]
PS_REL = os.path.join("System32", "WindowsPowerShell", "v1.0", "powershell.exe")


def answer(res):
    assert res.returncode == 0, (res.returncode, res.stderr)
    assert res.stdout.endswith(b"\n") and res.stdout.count(b"\n") == 1
    return json.loads(res.stdout)


def header_only(rep):
    return {k: v for k, v in rep.items() if k not in ("v", "t", "uptime")}


class Host:
    def __init__(self, tmp_path, keygen, start_program, env):
        d = tmp_path / "settings"
        d.mkdir(mode=0o700)
        self.key = keygen()
        with open(self.key + ".pub") as f:
            (d / "keys").write_text(f.read())
        os.chmod(d / "keys", 0o600)
        self.port = free_port()
        self.program = start_program([BIN, "run", "--dir", str(d), "--listen", "127.0.0.1", "--port",
                                      str(self.port)], port=self.port, env=env)

    def ask(self, command):
        return answer(run_ssh(self.port, self.key, command))


def agent_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVIK_PS_") and k != "SystemRoot"}
    env.update(extra)
    return env


def test_without_powershell(tmp_path, keygen, start_program):
    h = Host(tmp_path, keygen, start_program, agent_env())
    assert h.ask("info")["caps"] == FIRST_CAPS + ["local"]
    rep = h.ask("collect smart")
    assert header_only(rep) == {"notes": [{"sec": "smart", "note": "{orv:missing=PowerShell}"}]}
    assert header_only(h.ask("collect raid")) == {}
    assert header_only(h.ask("collect updates")) == {"notes": [{"sec": "updates",
                                                                "note": "{orv:missing=PowerShell}"}]}
    assert "required" in h.ask("collect reboot")["reboot"]


@pytest.fixture
def windir(tmp_path):
    """A Windows directory holding the stand-in as its PowerShell."""
    root = tmp_path / "windows"
    ps = root / PS_REL.replace("\\", "/")
    ps.parent.mkdir(parents=True)
    shutil.copy(STANDIN, ps)
    return root


def test_with_powershell(tmp_path, keygen, start_program, windir):
    log = tmp_path / "scripts.log"
    env = agent_env(SystemRoot=str(windir), ORVIK_PS_DELAY_MS="3000", ORVIK_PS_LOG=str(log),
                    ORVIK_PS_UPDATES='{"pending":5,"security":2,"reboot":true}')
    h = Host(tmp_path, keygen, start_program, env)
    assert h.ask("info")["caps"] == FIRST_CAPS + ["smart", "updates", "local"]

    # The first collection waits at most 2 s for each script and says it is reading.
    start = time.monotonic()
    rep = h.ask("collect updates,smart")
    took = time.monotonic() - start
    assert header_only(rep) == {"notes": [{"sec": "smart", "note": "{orv:reading}"},
                                          {"sec": "updates", "note": "{orv:reading}"}]}
    assert took < 6, took
    # Once the scripts have answered, their results come from the cache at once.
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        rep = h.ask("collect updates,smart,reboot")
        if "updates" in rep and "smart" in rep:
            break
        time.sleep(0.2)
    assert rep["updates"]["mgr"] == "windows"
    assert (rep["updates"]["pending"], rep["updates"]["security"]) == (5, 2)
    assert rep["smart"][0]["dev"] == "PhysicalDrive0" and rep["smart"][0]["type"] == "nvme"
    assert rep["smart"][0]["passed"] is True
    assert "Windows Update" in rep["reboot"]["pkgs"] and rep["reboot"]["required"] is True
    assert "notes" not in rep and "errors" not in rep
    start = time.monotonic()
    h.ask("collect updates,smart")
    assert time.monotonic() - start < 2
    # Each script ran once, and as the source tree has it.
    scripts = log.read_text().split("\n#standin:end\n")[:-1]
    want = [source_script(name) for name in ("storage.ps1", "updates.ps1")]
    assert sorted(scripts) == sorted(want)


def source_script(name):
    """A script as the build embeds it: each line "# orv:part NAME" stands
    for the bytes of parts/NAME."""
    src = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "internal", "orvwin",
                       "scripts")
    with open(os.path.join(src, name), newline="") as f:
        lines = f.read().split("\n")
    out = []
    for line in lines:
        if line.startswith("# orv:part "):
            with open(os.path.join(src, "parts", line[len("# orv:part "):]), newline="") as p:
                out.append(p.read()[:-1])
        else:
            out.append(line)
    return "\n".join(out)


def test_failing_powershell(tmp_path, keygen, start_program, windir):
    env = agent_env(SystemRoot=str(windir), ORVIK_PS_UPDATES='WARNING: not JSON',
                    ORVIK_PS_STORAGE='{"fatal":"Access denied"}')
    h = Host(tmp_path, keygen, start_program, env)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        rep = h.ask("collect updates,smart")
        if "notes" not in rep:
            break
        time.sleep(0.2)
    errors = sorted((e["sec"], e["err"]) for e in rep.get("errors", []))
    assert errors[0] == ("smart", "Access denied")
    assert errors[1][0] == "updates" and errors[1][1].startswith("{orv:unreadable}: ")
    assert "updates" not in rep and "smart" not in rep


@pytest.mark.skipif(not os.path.isfile(EXE), reason="Windows build missing")
def test_exe_under_wine_runs_powershell(tmp_path, keygen, start_program):
    """The .exe finds PowerShell under the prefix's Windows directory and runs it as a child."""
    standin_exe = os.path.join(os.path.dirname(EXE), "ps_standin.exe")
    prefix = tmp_path / "prefix"
    env = dict(agent_env(), WINEPREFIX=str(prefix), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d",
               ORVIK_PS_UPDATES='{"pending":7,"security":0,"reboot":false}')
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A server of its own, started without our pipes (see test_frontdoor.py).
    subprocess.run(["wineserver", "-p"], env=env, timeout=60, **quiet)
    try:
        subprocess.run(["wineboot", "--init"], env=env, timeout=120, **quiet)
        ps = prefix / "drive_c" / "windows" / "system32" / "WindowsPowerShell" / "v1.0" / "powershell.exe"
        ps.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(standin_exe, ps)
        d = tmp_path / "wine-settings"
        d.mkdir(mode=0o700)
        key = keygen()
        with open(key + ".pub") as f:
            (d / "keys").write_text(f.read())
        os.chmod(d / "keys", 0o600)
        port = free_port()
        start_program(["wine", EXE, "run", "--dir", "Z:" + str(d).replace("/", "\\"), "--listen",
                       "127.0.0.1", "--port", str(port)], port=port, env=env, timeout=90)
        info = answer(run_ssh(port, key, "info"))
        assert info["caps"] == FIRST_CAPS + ["smart", "updates", "local"]
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            rep = answer(run_ssh(port, key, "collect smart,updates"))
            if "notes" not in rep:
                break
            time.sleep(0.5)
        assert "errors" not in rep, rep
        assert rep["updates"]["pending"] == 7
        assert rep["smart"][0]["model"] == "Stand-in Disk"
    finally:
        end_wine_prefix(prefix, env)
