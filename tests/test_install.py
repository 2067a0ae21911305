"""install and uninstall: the argument checks on both builds, and under Wine
the whole command against the prefix's own service manager: program
directory, keys and connect file, the stored service configuration, the
firewall line, the start, a re-install on another port, uninstall."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import BUILD, ROOT, end_wine_prefix, free_port, make_key, run_ssh, wait_for_port, wait_for_session

HOST_BIN = os.environ.get("ORVIK_BIN", os.path.join(BUILD, "orvik-agent"))
EXE = os.environ.get("ORVIK_EXE", os.path.join(ROOT, "build", "windows", "orvik-agent.exe"))
# A test variant: it reads ORVIK_FAKE_NOT_ELEVATED, the shipped program does not.
TEST_EXE = os.path.join(os.path.dirname(EXE), "orvik-agent-keyed.exe")
TOKEN = "abcdefghij012345"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\orvik-agent"
PROGRAM = r"C:\Program Files\orvik-agent\orvik-agent.exe"

need_exe = pytest.mark.skipif(not os.path.isfile(EXE), reason="Windows build missing")


def has_service_host(exe):
    """Whether `run` can answer the service manager (the dispatcher is linked in)."""
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], capture_output=True,
                         text=True).stdout
    return "StartServiceCtrlDispatcherW" in out


class Prefix:
    """A private Wine prefix with one ordinary process kept alive: Wine ends
    the session, services included, soon after the last one exits."""

    def __init__(self, path):
        self.path = path
        self.env = {**os.environ, "WINEPREFIX": str(path), "WINEDEBUG": "-all",
                    "WINEDLLOVERRIDES": "mscoree,mshtml=;winedbg.exe=d"}
        subprocess.run(["wineboot", "--init"], env=self.env, capture_output=True, timeout=120)
        # The prefix is set up once its first session has ended.
        subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True, timeout=120)
        self.keeper = subprocess.Popen("sleep 900 | wine cmd.exe /k", shell=True, env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       start_new_session=True)
        try:
            wait_for_session(path, "cmd.exe")
            self._wait_services_started()
        except BaseException:
            self.close()
            raise

    def _wait_services_started(self):
        # The service manager refuses starts ("database locked") while it is
        # still starting the prefix's own services; an "already running"
        # answer for one of them says it is done. A probe made while the
        # session itself is still coming up can hang; it is given up and
        # made again (a good one takes at most about 3 s).
        env = {**self.env, "WINEDEBUG": "err+sc"}
        end = time.monotonic() + 180
        while time.monotonic() < end:
            try:
                r = subprocess.run(["wine", "sc", "start", "plugplay"], env=env,
                                   capture_output=True, text=True, timeout=10)
                if "1056" in r.stderr:
                    return
            except subprocess.TimeoutExpired:
                pass
            time.sleep(0.2)
        raise AssertionError("the prefix's service manager did not settle")

    def drive_c(self, *parts):
        return os.path.join(self.path, "drive_c", *parts)

    def run(self, args, extra_env=None, timeout=120):
        env = {**self.env, **(extra_env or {})}
        # Output into files, not pipes: a process of the prefix that inherits
        # them must not keep the call from returning once ours has ended.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            rc = subprocess.run(["wine"] + args, env=env, stdout=out, stderr=err,
                                timeout=timeout, stdin=subprocess.DEVNULL).returncode
            # Read as text mode would (universal newlines).
            def text(f):
                f.seek(0)
                return f.read().decode(errors="replace").replace("\r\n", "\n").replace("\r", "\n")
            return subprocess.CompletedProcess(args, rc, text(out), text(err))

    def service_values(self):
        r = self.run(["reg", "query", SERVICE_KEY])
        if r.returncode != 0:
            return None
        values = {}
        for line in r.stdout.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) == 3 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2]
        return values

    def close(self):
        try:
            os.killpg(self.keeper.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.keeper.wait(timeout=30)
        end_wine_prefix(self.path, self.env)


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    if not os.path.isfile(EXE):
        pytest.skip("Windows build missing")
    p = Prefix(tmp_path_factory.mktemp("install") / "wineprefix")
    yield p
    p.close()
    shutil.rmtree(p.path, ignore_errors=True)


@pytest.fixture(scope="module")
def node_key(tmp_path_factory):
    d = tmp_path_factory.mktemp("nodekey")
    priv = make_key(d, name="node", comment="node")
    with open(priv + ".pub") as f:
        return priv, f.read().strip()


def key_cases(pub):
    other = pub.split()[0] + " " + pub.split()[1] + " second"
    return [
        ([], 1, "orvik-agent: ERROR: --key is missing (public key of the node)\n"),
        (["--key", pub + "\n" + other], 1, "orvik-agent: ERROR: --key: exactly one key expected\n"),
        (["--key", "ssh-ed25519 AAAA node"], 1, "orvik-agent: ERROR: --key: line 1: "),
        (["--key", pub, "--port", "0"], 1, "orvik-agent: ERROR: invalid port 0\n"),
        (["--key", pub, "--port", "70000"], 1, "orvik-agent: ERROR: invalid port 70000\n"),
        (["--key", pub, "--no-listen"], 1,
         "orvik-agent: ERROR: --no-listen needs --connect token@node[:port]\n"),
        (["--key", pub, "--bogus"], 2, "flag provided but not defined: -bogus\n"),
    ]


def check_case(r, rc, err):
    assert r.returncode == rc, (r.stdout, r.stderr)
    if err.endswith("\n"):
        assert r.stderr.startswith(err), r.stderr
    else:
        assert r.stderr.startswith(err) and r.stderr.count("\n") == 1, r.stderr
    assert r.stdout == ""


def test_host_build_checks_arguments_then_needs_windows(node_key, tmp_path):
    _, pub = node_key
    env = {**os.environ, "ProgramData": str(tmp_path)}
    for args, rc, err in key_cases(pub):
        r = subprocess.run([HOST_BIN, "install"] + args, capture_output=True, text=True, env=env)
        check_case(r, rc, err)
    r = subprocess.run([HOST_BIN, "install", "--key", pub], capture_output=True, text=True, env=env)
    assert (r.returncode, r.stderr) == (
        1, "orvik-agent: ERROR: install needs Windows: there is no service manager in this build\n")
    r = subprocess.run([HOST_BIN, "uninstall"], capture_output=True, text=True, env=env)
    assert (r.returncode, r.stderr) == (
        1, "orvik-agent: ERROR: uninstall needs Windows: there is no service manager in this build\n")
    r = subprocess.run([HOST_BIN, "uninstall", "-x"], capture_output=True, text=True, env=env)
    assert r.returncode == 2
    assert os.listdir(tmp_path) == []


@need_exe
def test_exe_checks_arguments_and_elevation_first(prefix, node_key):
    _, pub = node_key
    for args, rc, err in key_cases(pub):
        check_case(prefix.run([EXE, "install"] + args), rc, err)
    not_elevated = {"ORVIK_FAKE_NOT_ELEVATED": "1"}
    r = prefix.run([TEST_EXE, "install", "--key", pub], not_elevated)
    assert (r.returncode, r.stderr, r.stdout) == (
        1, "orvik-agent: ERROR: please run as Administrator\n", "")
    r = prefix.run([TEST_EXE, "uninstall"], not_elevated)
    assert (r.returncode, r.stderr, r.stdout) == (
        1, "orvik-agent: ERROR: please run as Administrator\n", "")
    assert not os.path.exists(prefix.drive_c("ProgramData", "orvik-agent"))
    assert not os.path.exists(prefix.drive_c("Program Files", "orvik-agent"))


def test_shipped_programs_hold_no_test_seam():
    """The seams are compiled into the test variants only."""
    seams = [b"ORVIK_FAKE_NOT_ELEVATED", b"ORVIK_TEST_CONFIRM_MS"]
    for prog in (HOST_BIN, EXE):
        if not os.path.isfile(prog):
            continue
        with open(prog, "rb") as f:
            data = f.read()
        assert [s for s in seams + [b"ORVIK_PROGRAMDATA"] if s in data] == [], prog
        variant = os.path.join(os.path.dirname(prog), "orvik-agent-keyed" + os.path.splitext(prog)[1])
        if os.path.isfile(variant):
            with open(variant, "rb") as f:
                data = f.read()
            assert [s for s in seams if s in data] == seams, variant


def expect_started(prefix, r, port_line):
    """The tail of a successful install, or, in a build whose `run` cannot
    answer the service manager yet, the start failure."""
    # Wine's own notes from the service process may reach the same console.
    ours = [l for l in r.stderr.splitlines() if l.startswith("orvik-agent:")]
    if not has_service_host(EXE):
        assert r.returncode == 1
        assert len(ours) == 1 and ours[0].startswith("orvik-agent: ERROR: start service: "), r.stderr
        return None
    assert r.returncode == 0, (r.stdout, r.stderr)
    assert ours == []
    lines = r.stdout.split("\n")
    fp = prefix.run([EXE, "fingerprint"]).stdout.strip()
    assert fp.startswith("SHA256:")
    assert lines[-5:] == [port_line, "", "orvik-agent: host key fingerprint (compare it in Kelmar):",
                          "  " + fp, ""]
    return fp


def query(port, key, command):
    end = time.monotonic() + 60
    while True:
        r = run_ssh(port, key, command, "-o", "ConnectTimeout=3", timeout=60)
        if r.returncode == 0 or time.monotonic() > end:
            return r
        time.sleep(0.3)


@need_exe
def test_install_reinstall_uninstall(prefix, node_key, tmp_path):
    priv, pub = node_key
    # Installed from a copy outside the program directory.
    # Bytes after the image do not change what runs; they tell the copies apart.
    src = tmp_path / "orvik-agent.exe"
    src2 = tmp_path / "second" / "orvik-agent.exe"
    src2.parent.mkdir()
    for path, tail in ((src, b"first"), (src2, b"second")):
        with open(EXE, "rb") as f, open(path, "wb") as g:
            g.write(f.read() + tail)
    port = free_port()
    keys = prefix.drive_c("ProgramData", "orvik-agent", "keys")
    program = prefix.drive_c("Program Files", "orvik-agent", "orvik-agent.exe")

    r = prefix.run([str(src), "install", "--key", pub, "--port", str(port)])
    out = r.stdout.split("\n")
    assert out[0] == r"orvik-agent: key added to C:\ProgramData\orvik-agent\keys", r.stdout
    assert out[1] == "orvik-agent: program installed: " + PROGRAM
    # Wine's service manager has no failure-actions flag: the warning says so.
    rest = [l for l in out[2:] if l != "orvik-agent: WARNING: recovery on errors not set: "
            "Invalid level."]
    assert rest[0] == f'orvik-agent: firewall rule "Orvik-Agent": {port}/tcp allowed for ' \
                      "orvik-agent.exe", r.stdout
    fp = expect_started(prefix, r, f"orvik-agent: service orvik-agent started (port {port}/tcp)")
    with open(keys) as f:
        assert f.read() == pub + "\n"
    with open(program, "rb") as f, open(src, "rb") as g:
        assert f.read() == g.read()
    with open(prefix.drive_c("ProgramData", "orvik-agent", "hostkey"), "rb") as f:
        hostkey = f.read()
    assert os.path.isdir(prefix.drive_c("ProgramData", "orvik-agent", "local.d"))

    v = prefix.service_values()
    assert v["ImagePath"] == f'"{PROGRAM}" run --port {port}'
    assert (v["Type"], v["Start"], v["ErrorControl"], v["ObjectName"]) == (
        "0x10", "0x2", "0x1", "LocalSystem")
    assert v["DisplayName"] == "Orvik-Agent (Kelmar)"
    assert v["Description"].startswith(
        "Answers Kelmar monitoring queries over SSH (port 6465/tcp) - ")

    if fp:
        info = query(port, priv, "info")
        assert info.returncode == 0, info.stderr
        assert json.loads(info.stdout)["agent"] == "orvik-agent"
        collect = query(port, priv, "collect")
        assert collect.returncode == 0, collect.stderr
        assert "cpu" in json.loads(collect.stdout)

    # Again, with the same key under another comment and another port: the
    # key is not added twice, the host key stays.
    # Meanwhile the installed file runs in a process of its own: Windows
    # refuses to replace it, so it is moved aside.
    holder_port = free_port()
    holder = subprocess.Popen(["wine", program, "run", "--port", str(holder_port), "--dir",
                               "Z:" + str(tmp_path / "holder").replace("/", "\\")],
                              env=prefix.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(holder_port, timeout=60, proc=holder)
        port2 = free_port()
        other_comment = " ".join(pub.split()[:2]) + " renamed"
        r = prefix.run([str(src2), "install", "--key", other_comment, "--port", str(port2)])
    finally:
        holder.kill()
        holder.wait(timeout=30)
    with open(program, "rb") as f, open(src2, "rb") as g:
        assert f.read() == g.read()
    assert r.stdout.startswith(r"orvik-agent: key already in C:\ProgramData\orvik-agent\keys"
                               "\norvik-agent: program installed: " + PROGRAM + "\n"), r.stdout
    fp2 = expect_started(prefix, r, f"orvik-agent: service orvik-agent started (port {port2}/tcp)")
    assert fp2 == fp
    with open(keys) as f:
        assert f.read() == pub + "\n"
    with open(prefix.drive_c("ProgramData", "orvik-agent", "hostkey"), "rb") as f:
        assert f.read() == hostkey
    assert prefix.service_values()["ImagePath"] == f'"{PROGRAM}" run --port {port2}'
    if fp:
        assert query(port2, priv, "info").returncode == 0

    # From the installed program file, push only: nothing copied, the target
    # recorded, no firewall rule.
    mtime = os.stat(program).st_mtime_ns
    r = prefix.run([PROGRAM, "install", "--key", pub, "--no-listen", "--connect",
                    f"{TOKEN}@127.0.0.1:{port}", "--no-tray"])
    assert "orvik-agent: program installed: " + PROGRAM + "\n" in r.stdout
    assert (r"orvik-agent: connects to node 127.0.0.1:%d (push, C:\ProgramData\orvik-agent"
            r"\connect)" % port) in r.stdout
    assert "firewall" not in r.stdout
    expect_started(prefix, r, "orvik-agent: service orvik-agent started (push only, not listening)")
    assert os.stat(program).st_mtime_ns == mtime
    with open(prefix.drive_c("ProgramData", "orvik-agent", "connect")) as f:
        assert f"{TOKEN}@127.0.0.1:{port}\n" in f.read()
    # The port was not named: the installed one stays.
    assert f"orvik-agent: kept port {port2} of the installed service (--port changes it)\n" \
        in r.stdout
    assert prefix.service_values()["ImagePath"] == \
        f'"{PROGRAM}" run --port {port2} --no-listen --no-tray'

    # Another key, nothing else named: port, push only and no tray stay.
    key2 = make_key(tmp_path, name="key2")
    with open(key2 + ".pub") as f:
        pub2 = f.read().strip()
    r = prefix.run([PROGRAM, "install", "--key", pub2])
    assert r.stdout.startswith(
        r"orvik-agent: key added to C:\ProgramData\orvik-agent\keys" "\n"
        f"orvik-agent: kept port {port2} of the installed service (--port changes it)\n"
        "orvik-agent: kept push only of the installed service (--no-listen=false listens again)\n"
        "orvik-agent: kept --no-tray of the installed service (--no-tray=false shows the icon "
        "again)\n"
        "orvik-agent: program installed: " + PROGRAM + "\n"), r.stdout
    assert "firewall" not in r.stdout
    expect_started(prefix, r, "orvik-agent: service orvik-agent started (push only, not listening)")
    assert prefix.service_values()["ImagePath"] == \
        f'"{PROGRAM}" run --port {port2} --no-listen --no-tray'
    with open(keys) as f:
        assert f.read() == pub + "\n" + pub2 + "\n"

    # Uninstall from the installed file, with a script of the administrator's.
    scripts = prefix.drive_c("ProgramData", "orvik-agent", "local.d", "60")
    os.makedirs(scripts)
    with open(os.path.join(scripts, "check.bat"), "w") as f:
        f.write("@echo 0 x - ok\r\n")
    with open(prefix.drive_c("ProgramData", "orvik-agent", "agent.log"), "w") as f:
        f.write("log\n")
    r = prefix.run([PROGRAM, "uninstall"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith(
        r"orvik-agent: kept C:\ProgramData\orvik-agent\local.d (contains your own scripts) - "
        "remove it yourself if no longer needed\norvik-agent: removed\n"), r.stdout
    assert prefix.service_values() is None
    left = sorted(os.listdir(prefix.drive_c("ProgramData", "orvik-agent")))
    assert left == ["local.d"]
    # The directory goes about two seconds after the command has ended.
    end = time.monotonic() + 30
    while os.path.exists(prefix.drive_c("Program Files", "orvik-agent")):
        assert time.monotonic() < end, os.listdir(prefix.drive_c("Program Files", "orvik-agent"))
        time.sleep(0.2)

    # Nothing installed any more: no service warning; without scripts the
    # settings directory goes too.
    shutil.rmtree(scripts)
    r = prefix.run([str(src2), "uninstall"])
    assert (r.returncode, r.stdout) == (0, "orvik-agent: removed\n"), r.stderr
    assert not os.path.exists(prefix.drive_c("ProgramData", "orvik-agent"))
