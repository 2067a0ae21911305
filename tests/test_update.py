"""Signed self-update end to end on the host build: the test variants of the agent
(orvik-agent-keyed, the running version, and orvik-agent-next, one patch level
newer) trust the release key pair made in the build tree; the maintainer's tool
orvik-release signs; the OpenSSH client and paramiko play the node."""
import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import threading
import time

import paramiko
import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from conftest import build_path, free_port, make_key, run_ssh, wait_for_port

BIN = os.environ.get("ORVIK_BIN") or build_path("orvik-agent")
KEYED = build_path("orvik-agent-keyed")
NEXT = build_path("orvik-agent-next")
TOOL = build_path("orvik-release")
RELEASE_KEY = build_path(os.path.join("test-release", "release.key"))

pytestmark = pytest.mark.skipif(not all(os.path.isfile(p) for p in (KEYED, NEXT, TOOL, RELEASE_KEY)),
                                reason="update test variants not built")


def version_of(path):
    return subprocess.run([path, "version"], check=True, capture_output=True, text=True).stdout.split()[1]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tool_header(version, path):
    """The header line as the maintainer's tool prints it."""
    out = subprocess.run([TOOL, "sign", RELEASE_KEY, version, path], check=True, capture_output=True)
    assert out.stdout.endswith(b"\n") and out.stdout.count(b"\n") == 1
    return out.stdout


def release_key():
    return serialization.load_ssh_private_key(read(RELEASE_KEY), None)


def header(data, version, key=None, signed_version=None, **after):
    """A header line signed here (over signed_version when given), with the
    members in after replaced once it is signed."""
    h = {"version": version, "os": "windows", "arch": "amd64", "size": len(data),
         "sha256": hashlib.sha256(data).hexdigest()}
    msg = f"orvik-agent\n{signed_version or version}\nwindows/amd64\n{h['sha256']}\n"
    h["signature"] = base64.b64encode((key or release_key()).sign(msg.encode())).decode()
    h.update(after)
    return (json.dumps(h, separators=(",", ":")) + "\n").encode()


def answer(res):
    return res.returncode, json.loads(res.stdout) if res.stdout.strip() else None


def pids_with(text):
    """Processes whose command line holds text (the restarted agent is no child of ours)."""
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if any(text.encode() in a for a in args):
            found.append(int(d))
    return found


class Host:
    """A program directory with P = a copy of orvik-agent-keyed, a settings directory
    with one node key, and the agents started from P."""

    def __init__(self, tmp_path, start_program):
        self.prog = tmp_path / "prog"
        self.prog.mkdir(exist_ok=True)
        self.exe = str(self.prog / "orvik-agent")
        shutil.copy(KEYED, self.exe)
        os.chmod(self.exe, 0o755)
        self.settings = tmp_path / "settings"
        self.settings.mkdir(mode=0o700)
        self.node = make_key(tmp_path, name="node")
        with open(self.settings / "keys", "wb") as f:
            f.write(read(self.node + ".pub"))
        self.port = free_port()
        self._start = start_program
        self.program = None

    def args(self):
        return [self.exe, "run", "--dir", str(self.settings), "--listen", "127.0.0.1",
                "--port", str(self.port)]

    def start(self, confirm_ms=600000, wait=True):
        """Starts P; wait=False for a start that hands over to a restarted process."""
        env = {**os.environ, "ORVIK_TEST_CONFIRM_MS": str(confirm_ms)}
        self.program = self._start(self.args(), port=self.port if wait else None, env=env)
        return self.program

    def log(self):
        return self.program.log()

    def records(self, msg):
        return [line for line in self.log().splitlines() if f'msg="{msg}"' in line]

    def wait_record(self, msg, timeout=15.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.records(msg):
                return self.records(msg)
            time.sleep(0.05)
        raise AssertionError(f"no record {msg!r} in:\n{self.log()}")

    def update(self, data):
        return run_ssh(self.port, self.node, "update", input=data)

    def info_version(self, timeout=15.0):
        """The version of whatever answers on the port, once something does."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            res = run_ssh(self.port, self.node, "info", "-o", "ConnectTimeout=2", timeout=10)
            if res.returncode == 0:
                return json.loads(res.stdout)["version"]
            time.sleep(0.1)
        raise AssertionError("no agent answers")

    def files(self):
        # The hard link <program>.run that every start keeps beside the
        # program file is not the update's.
        return sorted(n for n in os.listdir(self.prog) if n != "orvik-agent.run")

    def marker(self):
        p = self.exe + ".update"
        return read(p).decode() if os.path.exists(p) else None

    def agents(self):
        return pids_with(str(self.settings))

    def kill_all(self, sig=signal.SIGKILL):
        for pid in self.agents():
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        end = time.monotonic() + 10
        while self.agents() and time.monotonic() < end:
            time.sleep(0.05)


@pytest.fixture
def host(tmp_path, start_program):
    h = Host(tmp_path, start_program)
    yield h
    h.kill_all(signal.SIGKILL)


def wait_until(cond, timeout=15.0, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


NEXT_VERSION = None


def next_version():
    global NEXT_VERSION
    if NEXT_VERSION is None:
        NEXT_VERSION = version_of(NEXT)
    return NEXT_VERSION


def install_next(host, confirm_ms):
    """Updates the running keyed agent to the next version; returns after the new
    process answers."""
    first = host.start(confirm_ms=confirm_ms)
    nxt = read(NEXT)
    rc, res = answer(host.update(tool_header(next_version(), NEXT) + nxt))
    assert (rc, res) == (0, {"ok": True, "version": next_version()}), host.log()
    assert first.proc.wait(timeout=15) == 0
    assert host.info_version() == next_version()
    return first


def test_update_installs_restarts_and_confirms(host):
    current = version_of(KEYED)
    install_next(host, confirm_ms=1000)
    assert read(host.exe) == read(NEXT)
    assert read(host.exe + ".old") == read(KEYED)
    log = host.log()
    assert f'msg="orvik-agent: updated - restarting"' in log and f"from={current}" in log
    assert host.records("orvik-agent: restarting after update")
    # The new process runs from the same file with the same arguments.
    pids = host.agents()
    assert len(pids) == 1
    with open(f"/proc/{pids[0]}/cmdline", "rb") as f:
        assert f.read().split(b"\0")[:-1] == [a.encode() for a in host.args()]
    confirmed = host.wait_record("orvik-agent: update confirmed")
    assert f"version={next_version()}" in confirmed[0]
    wait_until(lambda: host.marker() is None, what="marker removal")
    assert host.files() == ["orvik-agent", "orvik-agent.old"]


def test_second_unconfirmed_start_rolls_back(host):
    install_next(host, confirm_ms=600000)
    assert json.loads(host.marker()) == {"from": version_of(KEYED), "to": next_version(), "starts": 1}
    # The new version dies in its first minute; the next start finds it unconfirmed.
    host.kill_all(signal.SIGKILL)
    again = host.start(confirm_ms=600000, wait=False)
    assert again.proc.wait(timeout=15) == 0  # it restarted into the previous file
    assert host.info_version() == version_of(KEYED)
    rec = host.records("orvik-agent: new version did not start properly - previous version restored")
    assert len(rec) == 1 and f"failed={next_version()}" in rec[0] and "level=WARN" in rec[0]
    assert read(host.exe) == read(KEYED)
    assert read(host.exe + ".failed") == f"{next_version()}\n".encode()
    assert host.marker() is None
    # That version is refused from now on.
    rc, res = answer(host.update(tool_header(next_version(), NEXT) + read(NEXT)))
    assert (rc, res) == (1, {"ok": False,
                             "error": f"version {next_version()} did not start on this host before - refused"})
    assert read(host.exe) == read(KEYED)


def test_orderly_stop_in_the_first_minute_confirms(host):
    install_next(host, confirm_ms=600000)
    assert host.marker() is not None
    host.kill_all(signal.SIGTERM)
    assert host.marker() is None
    host.start(confirm_ms=600000)
    assert host.info_version() == next_version()
    assert not host.records("orvik-agent: new version did not start properly - previous version restored")


def test_refusals_leave_the_program_file_alone(host, tmp_path):
    host.start()
    keyed, nxt = read(KEYED), read(NEXT)
    other = Ed25519PrivateKey.generate()
    cur = version_of(KEYED)
    nv = next_version()
    cases = [
        ("not newer", tool_header(cur, KEYED) + keyed, f"version {cur} is not newer than {cur}"),
        ("platform", header(nxt, nv, os="linux") + nxt,
         "wrong platform linux/amd64 (agent is windows/amd64)"),
        ("size", header(nxt, nv, size=0) + nxt, "invalid size 0"),
        ("upper-case digest", header(nxt, nv, sha256=hashlib.sha256(nxt).hexdigest().upper()) + nxt,
         "invalid sha256"),
        ("other signer", header(nxt, nv, key=other) + nxt, "signature does not match a release key"),
        ("version written otherwise than signed", header(nxt, "v" + nv, signed_version=nv) + nxt,
         "signature does not match a release key"),
        ("no line feed", b'{"version":"9.9.9"', "header incomplete"),
        ("not JSON", b"hello\n" + nxt, "header is not valid JSON"),
        ("one byte short", header(nxt, nv) + nxt[:-1], f"file incomplete ({len(nxt) - 1} of {len(nxt)} bytes)"),
        ("other file of the same size", header(nxt[:-1] + b"X", nv) + nxt, "sha256 does not match"),
    ]
    for name, data, want in cases:
        rc, res = answer(host.update(data))
        assert (rc, res) == (1, {"ok": False, "error": want}), name
        assert read(host.exe) == keyed, name
        assert host.files() == ["orvik-agent"], name
    assert len(host.records("orvik-agent: update refused")) == len(cases)
    assert host.info_version() == cur


def test_new_file_that_fails_its_start_test_is_rolled_back(host):
    host.start()
    keyed, nxt = read(KEYED), read(NEXT)
    # The next file announced as a version it does not report.
    rc, res = answer(host.update(header(nxt, "0.9.0") + nxt))
    assert rc == 1
    assert res == {"ok": False, "error": f'new version does not start: reports "orvik-agent {next_version()} '
                                         f'windows/amd64" instead of version 0.9.0'}
    assert read(host.exe) == keyed
    assert host.files() == ["orvik-agent", "orvik-agent.failed"]
    assert read(host.exe + ".failed") == b"0.9.0\n"
    rc, res = answer(host.update(header(nxt, "v0.9.0+x") + nxt))
    assert (rc, res) == (1, {"ok": False, "error": "version v0.9.0+x did not start on this host before - refused"})
    assert host.info_version() == version_of(KEYED)


def test_default_build_refuses_every_update(tmp_path, start_program):
    d = tmp_path / "settings"
    d.mkdir(mode=0o700)
    node = make_key(tmp_path, name="node")
    shutil.copy(node + ".pub", d / "keys")
    port = free_port()
    p = start_program([BIN, "run", "--dir", str(d), "--listen", "127.0.0.1", "--port", str(port)], port=port)
    nxt = read(NEXT)
    rc, res = answer(run_ssh(port, node, "update", input=header(nxt, "9.0.0") + nxt))
    assert (rc, res) == (1, {"ok": False, "error": "no release key built in - updates disabled"})
    assert "update=false" in p.log()


def connect(host):
    c = paramiko.SSHClient()
    c.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    c.connect("127.0.0.1", port=host.port, username="node", key_filename=host.node, look_for_keys=False,
              allow_agent=False, timeout=10, banner_timeout=10, auth_timeout=10)
    return c


def test_second_update_is_refused_while_one_is_received(host):
    host.start()
    nxt = read(NEXT)
    c = connect(host)
    try:
        ch = c.get_transport().open_session()
        ch.exec_command("update")
        ch.sendall(tool_header(next_version(), NEXT) + nxt[: len(nxt) // 2])
        wait_until(lambda: any(n.startswith(".orvik-agent.new-") for n in host.files()), what="receiving")
        start = time.monotonic()
        rc, res = answer(host.update(tool_header(next_version(), NEXT) + nxt))
        assert (rc, res) == (1, {"ok": False, "error": "another update is running"})
        assert time.monotonic() - start < 10
        ch.shutdown_write()  # the first one ends short
        out = json.loads(ch.makefile("rb").read())
        assert out == {"ok": False, "error": f"file incomplete ({len(nxt) // 2} of {len(nxt)} bytes)"}
        assert ch.recv_exit_status() == 1
    finally:
        c.close()
    assert read(host.exe) == read(KEYED)
    assert host.files() == ["orvik-agent"]


def test_kill_during_receive_leaves_the_old_file(host):
    first = host.start()
    nxt = read(NEXT)
    c = connect(host)
    try:
        ch = c.get_transport().open_session()
        ch.exec_command("update")
        ch.sendall(tool_header(next_version(), NEXT) + nxt[: len(nxt) // 3])
        wait_until(lambda: any(n.startswith(".orvik-agent.new-") for n in host.files()), what="receiving")
        first.proc.send_signal(signal.SIGKILL)
        first.proc.wait(timeout=10)
    finally:
        c.close()
    assert read(host.exe) == read(KEYED)
    assert host.marker() is None
    host.start()
    assert host.info_version() == version_of(KEYED)
    assert not host.records("orvik-agent: update check")


PAGE = 4096


def free_pages(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize // PAGE


@pytest.fixture
def small_host(tmp_path, start_program):
    """A host whose program directory is a tmpfs just large enough for the two
    program files and a little more."""
    prog = tmp_path / "prog"
    prog.mkdir()
    size = os.path.getsize(KEYED) + os.path.getsize(NEXT) + 64 * PAGE
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(prog)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("no tmpfs can be mounted here: " + r.stderr.strip())
    h = Host(tmp_path, start_program)
    try:
        yield h
    finally:
        h.kill_all(signal.SIGKILL)
        subprocess.run(["umount", "-l", str(prog)], check=False)


def fill_leaving(host, pages):
    """Fills the program directory so that the next program file and pages
    more pages fit."""
    need = (os.path.getsize(NEXT) + PAGE - 1) // PAGE + pages
    with open(host.prog / "filler", "wb") as f:
        f.write(b"\0" * ((free_pages(host.prog) - need) * PAGE))
    assert free_pages(host.prog) == need


@pytest.mark.parametrize("room", [0, 1, 2])
def test_no_room_for_the_marker_never_loses_the_way_back(small_host, room):
    """room pages beside the new file: 0 leaves none for the marker, 1 none for
    counting the first start, 2 enough (then the new version dies in its
    first minute). In every case the previous version comes back."""
    host = small_host
    old = version_of(KEYED)
    first = host.start(confirm_ms=600000)
    fill_leaving(host, room)
    rc, res = answer(host.update(tool_header(next_version(), NEXT) + read(NEXT)))
    if room == 0:
        assert rc == 1 and res["ok"] is False, res
        assert res["error"].startswith("update marker not written - no automatic fallback possible: "), res
        assert read(host.exe) == read(KEYED)
        assert host.files() == ["filler", "orvik-agent"]
        assert host.info_version() == old
        return
    assert (rc, res) == (0, {"ok": True, "version": next_version()}), host.log()
    assert first.proc.wait(timeout=15) == 0
    if room == 2:
        assert host.info_version() == next_version()
        assert json.loads(host.marker())["starts"] == 1
        host.kill_all(signal.SIGKILL)
        host.start(confirm_ms=600000, wait=False)
    assert host.info_version() == old
    wait_until(lambda: host.records(
        "orvik-agent: new version did not start properly - previous version restored"), what="rollback")
    assert read(host.exe) == read(KEYED)
    assert host.marker() is None
    if room == 1:
        assert host.records("orvik-agent: update check") or "not advanced" in host.log()


def test_release_tool(tmp_path):
    d = tmp_path / "keys"
    out = subprocess.run([TOOL, "keygen", str(d)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    pub = read(d / "release.pub").decode().strip()
    assert len(base64.b64decode(pub, validate=True)) == 32 and pub in out.stdout
    assert os.stat(d / "release.key").st_mode & 0o077 == 0
    # Never overwritten.
    again = subprocess.run([TOOL, "keygen", str(d)], capture_output=True, text=True)
    assert again.returncode == 1 and "not overwritten" in again.stderr
    assert subprocess.run([TOOL, "pubkey", str(d / "release.key")], capture_output=True,
                          text=True).stdout.strip() == pub
    # The header verifies with the public key, over the exact message.
    prog = tmp_path / "prog.exe"
    prog.write_bytes(b"MZ program")
    line = subprocess.run([TOOL, "sign", str(d / "release.key"), "1.2.3-rc.1", str(prog)], check=True,
                          capture_output=True).stdout
    h = json.loads(line)
    assert list(h) == ["version", "os", "arch", "size", "sha256", "signature"]
    assert h["size"] == 10 and h["sha256"] == hashlib.sha256(b"MZ program").hexdigest()
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    Ed25519PublicKey.from_public_bytes(base64.b64decode(pub)).verify(
        base64.b64decode(h["signature"]),
        f"orvik-agent\n1.2.3-rc.1\nwindows/amd64\n{h['sha256']}\n".encode())
    bad = subprocess.run([TOOL, "sign", str(d / "release.key"), "1.2", str(prog)], capture_output=True, text=True)
    assert bad.returncode == 1 and "invalid version" in bad.stderr
