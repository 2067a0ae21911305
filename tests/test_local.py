"""Local check scripts end to end: the agent runs `run --local DIR`, the
OpenSSH client asks for "collect local". On the host build uid 0 stands for
LocalSystem, so the scripts must belong to root."""
import json
import os
import signal
import subprocess
import time

import pytest

from conftest import build_path, free_port, run_ssh

BIN = os.environ.get("ORVIK_BIN") or build_path("orvik-agent")

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="scripts are trusted only when root owns them")


def script(path, body, mode=0o755):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, mode)


def collect(port, key):
    res = run_ssh(port, key, "collect local")
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout)


def notes(rep):
    return [n["note"] for n in rep.get("notes", []) if n.get("sec") == "local"]


@pytest.fixture
def local_agent(tmp_path, keygen, start_program):
    def start(fill):
        d = tmp_path / "settings"
        d.mkdir(mode=0o700)
        local = tmp_path / "checks"
        local.mkdir(mode=0o755)
        fill(str(local))
        key = keygen()
        with open(key + ".pub") as f, open(d / "keys", "w") as k:
            k.write(f.read())
        os.chmod(d / "keys", 0o600)
        port = free_port()
        env = dict(os.environ, ORV_AGENT_SECRET="s3cret", TEMP="/tmp/orv-temp")
        p = start_program([BIN, "run", "--dir", str(d), "--local", str(local), "--listen", "127.0.0.1",
                           "--port", str(port)], port=port, env=env)
        return p, port, key, str(local)
    return start


def test_scripts_rejects_intervals_and_environment(local_agent):
    def fill(local):
        script(os.path.join(local, "good.exe"),
               "echo '0 Disk free=12.5GB;5:;2: 12.5 GB free'\n"
               "echo 'P \"My service\" count=4;3;10 four items'\n"
               "echo 'garbage'\n")
        with open(os.path.join(local, "readme.txt"), "w") as f:
            f.write("not a script\n")
        script(os.path.join(local, "world.exe"), "echo '0 w -'\n", mode=0o757)
        script(os.path.join(local, "group.exe"), "echo '0 g -'\n", mode=0o775)
        os.chown(os.path.join(local, "group.exe"), -1, 65534)
        script(os.path.join(local, "user.exe"), "echo '0 u -'\n")
        os.chown(os.path.join(local, "user.exe"), 65534, -1)
        os.mkdir(os.path.join(local, "60"), 0o755)
        counter = os.path.join(os.path.dirname(local), "runs")
        script(os.path.join(local, "60", "minute.exe"),
               f"echo x >> '{counter}'\necho \"0 runs - $(wc -l < '{counter}')\"\n")
        script(os.path.join(local, "env.exe"),
               "echo \"0 path - $PATH\"\necho \"0 temp - $TEMP\"\n"
               "echo \"0 secret - ${ORV_AGENT_SECRET:-none}\"\n")

    prog, port, key, _ = local_agent(fill)
    want_notes = [
        "group.exe ignored: writable by nogroup",
        "readme.txt ignored: unsupported file type - use .ps1, .bat, .cmd or .exe",
        "user.exe ignored: owned by nobody (not SYSTEM or Administrators)",
        "world.exe ignored: writable by Everyone",
        "good.exe: 1 unreadable lines",
    ]
    for i in range(3):
        rep = collect(port, key)
        assert list(rep.keys())[:2] == ["v", "t"]
        by_name = {c["name"]: c for c in rep["local"]}
        assert by_name["Disk"] == {"state": 0, "name": "Disk", "text": "12.5 GB free",
                                   "metrics": [{"name": "free", "value": 12.5}], "script": "good.exe"}
        assert by_name["My service"]["state"] == 1
        assert by_name["runs"]["script"] == "60/minute.exe"
        assert by_name["runs"]["text"] == "1"  # not rerun within its minute
        assert by_name["path"]["text"] == "/usr/sbin:/usr/bin:/sbin:/bin"
        assert by_name["temp"]["text"] == "/tmp/orv-temp"
        assert by_name["secret"]["text"] == "none"
        assert notes(rep) == want_notes
    rejects = [line for line in prog.log().splitlines() if 'msg="orvik-agent: local.d: not run"' in line]
    assert len(rejects) == 4, prog.log()
    assert any('reason="world.exe ignored: writable by Everyone"' in line for line in rejects)


def test_stop_ends_running_scripts_and_their_children(local_agent, tmp_path):
    pids = tmp_path / "pids"

    def fill(local):
        script(os.path.join(local, "hang.exe"),
               f"sleep 300 &\necho $! >> '{pids}'\necho $$ >> '{pids}'\necho '0 early -'\nsleep 300\n")

    prog, port, key, _ = local_agent(fill)
    t0 = time.monotonic()
    rep = collect(port, key)
    # The answer does not wait for the script beyond three quarters of the
    # collect time-out.
    assert time.monotonic() - t0 < 14
    assert notes(rep) == ["hang.exe: running for the first time - result follows with the next query"]
    started = [int(p) for p in pids.read_text().split()]
    assert len(started) == 2
    prog.proc.send_signal(signal.SIGTERM)
    assert prog.proc.wait(timeout=10) == 0
    end = time.monotonic() + 5
    while time.monotonic() < end and any(os.path.exists(f"/proc/{p}") for p in started):
        time.sleep(0.05)
    assert not any(os.path.exists(f"/proc/{p}") for p in started)


def test_agent_outlives_its_log_reader(tmp_path, keygen):
    """`orvik-agent run 2>&1 | head`: once the reader of the agent's standard
    error is gone, each record written fails, and the agent goes on serving.
    Its children still start with SIGPIPE at its default: the local check
    reports its own ignored-signal mask."""
    d = tmp_path / "settings"
    d.mkdir(mode=0o700)
    local = tmp_path / "checks"
    local.mkdir(mode=0o755)
    script(str(local / "sig.exe"), "echo \"0 sig - $(grep '^SigIgn:' /proc/self/status | cut -f2)\"\n")
    key = keygen()
    with open(key + ".pub") as f, open(d / "keys", "w") as k:
        k.write(f.read())
    os.chmod(d / "keys", 0o600)
    port = free_port()
    proc = subprocess.Popen([BIN, "run", "--dir", str(d), "--local", str(local), "--listen", "127.0.0.1",
                             "--port", str(port), "--debug"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        for line in proc.stderr:
            if b'msg="orvik-agent: running"' in line:
                break
        proc.stderr.close()  # the reader goes away; every later record meets a broken pipe
        for _ in range(20):  # a new script's first result may come with a later query
            rep = collect(port, key)
            assert proc.poll() is None
            if rep.get("local"):
                break
            time.sleep(0.2)
        (check,) = rep["local"]
        sigign = int(check["text"], 16)
        assert not sigign & (1 << (signal.SIGPIPE - 1)), check
    finally:
        proc.terminate()
        proc.wait(timeout=10)
