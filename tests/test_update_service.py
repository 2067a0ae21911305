"""A signed update of orvik-agent.exe running as a service of a Wine prefix's
service manager: the service process ends with 3 so that the manager's
recovery starts it again from the new file. Wine's manager neither keeps
recovery actions nor notices a service process that ended without reporting,
so the test starts a fresh session and the service itself where Windows
would recover."""
import json
import os
import shutil
import signal
import socket
import subprocess

import pytest

from conftest import BUILD, ROOT, free_port, make_key, run_ssh, wait_for_session
from test_service import SERVICE, WineServices, read, wait_until

WIN_BUILD = os.path.join(ROOT, "build", "windows")
if os.environ.get("ORVIK_EXE"):
    WIN_BUILD = os.path.dirname(os.environ["ORVIK_EXE"])
KEYED = os.path.join(WIN_BUILD, "orvik-agent-keyed.exe")
NEXT = os.path.join(WIN_BUILD, "orvik-agent-next.exe")
RELEASE_KEY = os.path.join(WIN_BUILD, "test-release", "release.key")
TOOL = os.path.join(BUILD, "orvik-release")
HOST_NEXT = os.path.join(BUILD, "orvik-agent-next")

pytestmark = pytest.mark.skipif(
    not all(os.path.isfile(p) for p in (KEYED, NEXT, RELEASE_KEY, TOOL, HOST_NEXT)),
    reason="Windows update variants or host release tool missing")


@pytest.fixture
def wine():
    w = WineServices()
    yield w
    w.close()


def raw(path):
    with open(path, "rb") as f:
        return f.read()


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def new_session(wine):
    try:
        os.killpg(wine.keep.pid, signal.SIGKILL)
    except OSError:
        pass
    wine.keep.wait()
    wine._quiet(["wineserver", "-k"])
    wine._quiet(["wineserver", "-w"])
    wine.keep = subprocess.Popen(["wine", "cmd.exe", "/k"], env=wine.env, stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
    wait_for_session(wine.prefix, "cmd.exe")
    wait_until(lambda: wine.run(["cmd", "/c", "echo", "ok"])[0] == 0, timeout=60,
               what="the new Wine session")


def info_version(port, key):
    res = run_ssh(port, key, "info", timeout=90)
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout)["version"]


def test_service_restarts_into_the_update_and_confirms_it(wine, tmp_path):
    shutil.copy(KEYED, wine.exe)
    key = make_key(str(tmp_path), name="node")
    os.makedirs(wine.data, mode=0o700, exist_ok=True)
    shutil.copy(key + ".pub", os.path.join(wine.data, "keys"))
    port = free_port()
    rc, out, err = wine.sc("create", SERVICE, "binpath=",
                           f"C:\\agent\\orvik-agent.exe run --listen 127.0.0.1 --port {port}")
    assert rc == 0, (out, err)
    log_path = os.path.join(wine.data, "agent.log")

    assert wine.start() == 0
    wine.wait_state(4)
    wait_until(lambda: 'msg="orvik-agent: running"' in (read(log_path) or ""), timeout=60,
               what="running record")
    current = info_version(port, key)
    # The host build of the same variant tells its version without Wine.
    nxt = subprocess.run([HOST_NEXT, "version"], check=True, capture_output=True,
                         text=True).stdout.split()[1]
    header = subprocess.run([TOOL, "sign", RELEASE_KEY, nxt, NEXT], check=True,
                            capture_output=True).stdout

    res = run_ssh(port, key, "update", input=header + raw(NEXT), timeout=120)
    assert json.loads(res.stdout) == {"ok": True, "version": nxt}, read(log_path)

    # The service process ends with 3 for the restart. Wine's manager does
    # not notice a service process that ended without reporting (it stays
    # RUNNING and refuses controls), so a fresh session stands in for the
    # manager seeing the end.
    wait_until(lambda: not port_open(port), timeout=60, what="the old process to end")
    new_session(wine)
    assert wine.query()[0] == 1
    assert raw(wine.exe) == raw(NEXT)
    assert raw(wine.exe + ".old") == raw(KEYED)
    assert json.loads(raw(wine.exe + ".update")) == {"from": current, "to": nxt, "starts": 0}

    # Started again (the recovery's part): the new version runs on trial and
    # confirms itself after the variant's short trial time.
    assert wine.start() == 0
    wine.wait_state(4)
    assert info_version(port, key) == nxt
    wait_until(lambda: 'msg="orvik-agent: update confirmed"' in (read(log_path) or ""), timeout=60,
               what="confirmation")
    assert not os.path.exists(wine.exe + ".update")
    wine.sc("stop", SERVICE)
    assert wine.wait_state(1)[0] == 1
