"""The .exe as a real service of a Wine prefix's service manager: state
reports, stop, the log files in the settings directory, the status file
beside the program file and the start failures."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import end_wine_prefix, free_port, make_key, process_names, run_ssh, wait_for_session

EXE = os.environ.get("ORVIK_EXE") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "windows", "orvik-agent.exe")

pytestmark = pytest.mark.skipif(not os.path.isfile(EXE), reason="Windows build missing")

SERVICE = "orvik-agent"


class WineServices:
    """A private prefix whose session (and so its service manager) stays up
    while one ordinary process, cmd.exe waiting for input, lives in it."""

    def __init__(self):
        self.prefix = tempfile.mkdtemp(prefix="orv-svc-wine.")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", LANG="C.UTF-8",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d")
        self.keep = None
        try:
            self._open()
        except BaseException:
            self.close()
            raise

    def _open(self):
        self._quiet(["wineboot", "--init"])
        # The session wineboot started must be over before the one the test
        # uses begins: two service managers at once answer for different
        # service lists.
        self._quiet(["wineserver", "-w"])
        self.keep = subprocess.Popen(["wine", "cmd.exe", "/k"], env=self.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        wait_for_session(self.prefix, "cmd.exe")
        end = time.monotonic() + 60
        while self.run(["cmd", "/c", "echo", "ok"])[0] != 0:
            assert time.monotonic() < end, "Wine session did not come up"
            time.sleep(0.3)
        names = process_names(self.prefix)
        assert names.count("services.exe") == 1, f"not one service manager: {names}"
        self.drive = os.path.join(self.prefix, "drive_c")
        self.data = os.path.join(self.drive, "ProgramData", "orvik-agent")
        self.progdir = os.path.join(self.drive, "agent")
        os.makedirs(self.progdir)
        shutil.copy(EXE, os.path.join(self.progdir, "orvik-agent.exe"))
        self.exe = os.path.join(self.progdir, "orvik-agent.exe")

    def _quiet(self, args):
        subprocess.run(args, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)

    def run(self, args, timeout=60, env=None):
        # Output through files: a pipe would stay open as long as the Wine
        # processes this command started.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.run(["wine"] + args, env=env or self.env, stdin=subprocess.DEVNULL, stdout=out,
                               stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            return p.returncode, out.read().decode(errors="replace"), err.read().decode(errors="replace")

    def sc(self, *args, timeout=60):
        # sc tells why it failed only in its error messages.
        return self.run(["sc"] + list(args), timeout=timeout, env=dict(self.env, WINEDEBUG="err+sc"))

    def processes(self):
        """The names of the prefix's processes, for a failure's message."""
        return process_names(self.prefix)

    def query(self):
        """(state, win32 exit code, service exit code) from sc query; a
        query that fails or hangs (a loaded machine) is asked again, for at
        most two minutes."""
        end = time.monotonic() + 120
        rc, out, err = None, "", ""
        while time.monotonic() < end:
            try:
                rc, out, err = self.sc("query", SERVICE, timeout=30)
            except subprocess.TimeoutExpired:
                rc, out, err = "timed out", "", ""
                continue
            fields = {}
            for line in out.splitlines():
                if ":" in line:
                    k, v = line.split(":", 1)
                    fields[k.strip()] = v.split()[0] if v.split() else ""
            try:
                return (int(fields["STATE"]), int(fields["WIN32_EXIT_CODE"]),
                        int(fields["SERVICE_EXIT_CODE"]))
            except (KeyError, ValueError):
                time.sleep(0.5)
        raise AssertionError(f"sc query gave no state: {rc} {out!r} {err[-300:]!r}; "
                             f"processes of the prefix: {self.processes()}")

    def start(self):
        # Right after the session starts the manager may still hold its
        # database lock (1055) for the services it starts itself.
        end = time.monotonic() + 60
        while True:
            rc, out, err = self.sc("start", SERVICE)
            if rc == 0 or time.monotonic() > end:
                return rc
            state = self.query()[0]
            if state in (2, 4):
                return 0
            time.sleep(0.5)

    def wait_state(self, state, timeout=30):
        end = time.monotonic() + timeout
        while True:
            got = self.query()
            if got[0] == state:
                return got
            assert time.monotonic() < end, f"state {got}, waiting for {state}"
            time.sleep(0.2)

    def close(self):
        if self.keep is not None:
            try:
                self.keep.stdin.close()
            except OSError:
                pass
            try:
                os.killpg(self.keep.pid, signal.SIGKILL)
            except OSError:
                pass
            self.keep.wait()
        end_wine_prefix(self.prefix, self.env)
        shutil.rmtree(self.prefix, ignore_errors=True)


@pytest.fixture(scope="module")
def wine():
    w = WineServices()
    yield w
    w.close()


def read(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return None


def wait_until(cond, timeout=15, what="condition"):
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        assert time.monotonic() < end, f"timed out waiting for {what}"
        time.sleep(0.2)


def status(wine):
    text = read(os.path.join(wine.progdir, "status.json"))
    if not text:
        return None
    try:
        return json.loads(text)
    except ValueError:
        return None


def test_service_life(wine, tmp_path):
    key = make_key(str(tmp_path), name="node")
    os.makedirs(wine.data, mode=0o700, exist_ok=True)
    with open(key + ".pub") as f:
        pub = f.read()
    with open(os.path.join(wine.data, "keys"), "w") as f:
        f.write(pub)
    port = free_port()
    rc, out, err = wine.sc("create", SERVICE, "binpath=",
                           f"C:\\agent\\orvik-agent.exe run --listen 127.0.0.1 --port {port}")
    assert rc == 0, (out, err)

    # Start: running, the log fills, a node logs in.
    assert wine.start() == 0
    wine.wait_state(4)
    log_path = os.path.join(wine.data, "agent.log")
    wait_until(lambda: 'msg="orvik-agent: running"' in (read(log_path) or ""), what="running record")
    assert os.stat(wine.exe).st_ino == os.stat(wine.exe + ".run").st_ino

    st = wait_until(lambda: status(wine), timeout=10, what="status file")
    assert st["version"] == "0.1.13" and st["pid"] > 0 and st["started"] > 0
    assert "last_request" not in st

    r = run_ssh(port, key, "collect cpu", timeout=90)
    assert r.returncode == 0, r.stderr
    wait_until(lambda: (s := status(wine)) and s.get("last_request", 0) > 0, timeout=10,
               what="last_request in the status file")

    r = run_ssh(port, key, "info latest=0.2.0", timeout=90)
    assert r.returncode == 0, r.stderr
    info = json.loads(r.stdout)
    assert info["agent"] == "orvik-agent" and info["os"] == "windows"
    st = wait_until(lambda: (s := status(wine)) and s.get("latest") == "0.2.0" and s,
                    timeout=10, what="latest in the status file")
    assert st["last_request"] > 0 and st["latest_at"] > 0

    # Stop: pending with the 10 s hint, the stopping record, exit 0, the file gone.
    # The manager answers with the state at that moment: a loaded machine may
    # run the agent's whole stop before it, which then answers "stopped".
    rc, out, _ = wine.sc("stop", SERVICE)
    assert rc == 0
    assert ("STOP_PENDING" in out and "0x2710" in out) or "STATE              : 1  STOPPED" in out, out
    assert wine.wait_state(1) == (1, 0, 0)
    assert 'msg="orvik-agent: stopping"' in read(log_path)
    assert not os.path.exists(os.path.join(wine.progdir, "status.json"))

    # A restart keeps the announced version.
    os.unlink(wine.exe + ".run")
    assert wine.start() == 0
    wine.wait_state(4)
    st = wait_until(lambda: status(wine), timeout=10, what="status file after restart")
    assert st["latest"] == "0.2.0"
    assert os.stat(wine.exe).st_ino == os.stat(wine.exe + ".run").st_ino
    wine.sc("stop", SERVICE)
    wine.wait_state(1)

    # A host key that cannot be read is a start failure: service-specific code 1.
    hostkey = os.path.join(wine.data, "hostkey")
    good = open(hostkey, "rb").read()
    with open(hostkey, "wb") as f:
        f.write(b"not a key\n")
    wine.start()
    assert wine.wait_state(1) == (1, 1066, 1)
    assert 'msg="orvik-agent: host key"' in read(log_path)
    with open(hostkey, "wb") as f:
        f.write(good)

    # A settings directory others may write to is refused as well, and
    # nothing is logged into it.
    size = os.path.getsize(log_path)
    os.chmod(wine.data, 0o777)
    try:
        wine.start()
        assert wine.wait_state(1) == (1, 1066, 1)
        assert os.path.getsize(log_path) == size
    finally:
        os.chmod(wine.data, 0o700)
    assert wine.start() == 0
    wine.wait_state(4)
    wine.sc("stop", SERVICE)
    assert wine.wait_state(1) == (1, 0, 0)
