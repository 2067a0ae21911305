"""Push connections end to end: the agent dials a node that the test plays on a
loopback port (it reads the hello line, answers "W" and "S", then logs in
with paramiko over the same socket, or misbehaves)."""
import json
import os
import re
import signal
import socket
import threading
import time

import paramiko
import pytest

from conftest import build_path, free_port, paramiko_exec

BIN = os.environ.get("ORVIK_BIN") or build_path("orvik-agent")
# The test variant, whose connection timers the environment can shorten.
KEYED = os.path.join(os.path.dirname(BIN), "orvik-agent-keyed")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXE = os.environ.get("ORVIK_EXE") or os.path.join(ROOT, "build", "windows", "orvik-agent.exe")
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run.sh")

TOKEN = "abcdefghij0123456789"
OTHER_TOKEN = "zyxwvutsrq9876543210"


class Node:
    """The node's push port: a loopback listener the agent dials."""

    def __init__(self):
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(8)
        self.port = self.ls.getsockname()[1]
        self.addr = f"127.0.0.1:{self.port}"

    def accept(self, timeout=15.0):
        self.ls.settimeout(timeout)
        c, _ = self.ls.accept()
        c.settimeout(timeout)
        return c

    def close(self):
        self.ls.close()


class Muted:
    """A node's socket whose reading the test can stop: the SSH client over it
    then answers nothing, as behind a NAT that forgot the connection."""

    def __init__(self, sock):
        self.sock = sock
        self.muted = threading.Event()

    def recv(self, n):
        if self.muted.is_set():
            time.sleep(0.05)
            raise socket.timeout()
        return self.sock.recv(n)

    def __getattr__(self, name):
        return getattr(self.sock, name)


def read_hello(c):
    line = b""
    while not line.endswith(b"\n") and len(line) < 300:
        b = c.recv(1)
        if not b:
            break
        line += b
    return line


def login(sock, key_path):
    """An SSH client over the dialled socket; the agent is the server."""
    t = paramiko.Transport(sock)
    t.start_client(timeout=10)
    t.auth_publickey("node", paramiko.Ed25519Key.from_private_key_file(key_path))
    return t


def run(t, command):
    return paramiko_exec(t, command)


class Agent:
    def __init__(self, program):
        self.program = program

    def log(self):
        return self.program.log()

    def records(self, msg):
        return [line for line in self.log().splitlines() if f'msg="{msg}"' in line]

    def wait_record(self, msg, timeout=10.0, count=1):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = self.records(msg)
            if len(found) >= count:
                return found
            time.sleep(0.05)
        raise AssertionError(f"no record {msg!r} in:\n{self.log()}")

    def fingerprint(self):
        rec = self.wait_record("orvik-agent: running")[0]
        return re.search(r" fingerprint=(\S+)", rec).group(1)


@pytest.fixture
def settings(tmp_path, keygen):
    """A settings directory whose keys file lists one node key; returns (dir, key)."""
    d = tmp_path / "settings"
    d.mkdir(mode=0o700)
    key = keygen("ed25519", comment="node-one")
    with open(key + ".pub") as f:
        (d / "keys").write_text(f.read())
    os.chmod(d / "keys", 0o600)
    return d, key


@pytest.fixture
def push_agent(settings, start_program):
    def start(*connect, args=(), bin=BIN, env=None):
        d, _ = settings
        argv = [bin, "run", "--dir", str(d), "--debug", *args]
        for c in connect:
            argv += ["--connect", c]
        return Agent(start_program(argv, env=env))
    return start


def test_session_over_the_dialled_socket(settings, push_agent):
    d, key = settings
    node = Node()
    a = push_agent(f"{TOKEN}@{node.addr}", args=["--no-listen"])
    c = node.accept()
    fp = a.fingerprint()
    assert read_hello(c) == f"ORVPUSH1 {TOKEN} {fp}\n".encode()
    running = a.records("orvik-agent: running")[0]
    assert re.search(rf" addr=off push={re.escape(node.addr)} fingerprint=", running), running

    c.sendall(b"W")
    time.sleep(0.3)  # the node takes its time before it asks for the session
    c.sendall(b"S")
    t = login(c, key)
    host_key = t.get_remote_server_key()
    import base64
    import hashlib
    seen = "SHA256:" + base64.b64encode(hashlib.sha256(host_key.asbytes()).digest()).decode().rstrip("=")
    assert seen == fp
    status, out = run(t, "info")
    assert status == 0 and out.endswith(b"\n")
    info = json.loads(out)
    assert info["agent"] == "orvik-agent" and info["os"] == "windows"
    status, out = run(t, "collect cpu,mem")
    assert status == 0
    rep = json.loads(out)
    assert rep["cpu"]["cores"] > 0 and "fs" not in rep
    connected = a.wait_record("orvik-agent: connected")[0]
    assert re.search(rf" remote={re.escape(node.addr)} key=SHA256:\S+ comment=node-one$", connected), connected

    # The session ends: the agent dials again after about 5 s.
    t.close()
    c.close()
    ended = time.monotonic()
    c2 = node.accept(timeout=20)
    gap = time.monotonic() - ended
    assert 3.9 <= gap <= 10, gap
    assert read_hello(c2).startswith(f"ORVPUSH1 {TOKEN} ".encode())
    assert not a.records("orvik-agent: push connection failed")
    c2.close()
    assert TOKEN not in a.log()


def test_unanswered_keepalives_end_the_connection_and_it_is_dialled_again(settings, push_agent):
    d, key = settings
    node = Node()
    every, retry = 0.6, 0.5
    a = push_agent(f"{TOKEN}@{node.addr}", args=["--no-listen"], bin=KEYED,
                   env=dict(os.environ, ORVIK_TEST_KEEPALIVE_MS=str(int(every * 1000)),
                            ORVIK_TEST_PUSH_RETRY_MS=str(int(retry * 1000))))
    c = node.accept()
    read_hello(c)
    c.sendall(b"WS")
    muted = Muted(c)
    t = login(muted, key)
    try:
        a.wait_record("orvik-agent: connected")
        # Answered keepalives keep the connection through a few rounds.
        time.sleep(every * 2.5)
        assert t.is_active() and not a.records("orvik-agent: push connection lost (no keepalive answer)")
        status, out = run(t, "info")
        assert status == 0 and json.loads(out)["agent"] == "orvik-agent"

        muted.muted.set()
        silent = time.monotonic()
        lost = a.wait_record("orvik-agent: push connection lost (no keepalive answer)")[0]
        assert time.monotonic() - silent < every * 2 + 5
        assert lost.split(" level=")[1] == \
            f'INFO msg="orvik-agent: push connection lost (no keepalive answer)" remote={node.addr}', lost
        a.wait_record("orvik-agent: disconnected")
        # The agent closed its end and dials again after the retry delay.
        c.settimeout(5)
        while c.recv(65536):
            pass
        ended = time.monotonic()
        c2 = node.accept(timeout=10)
        gap = time.monotonic() - ended
        assert gap <= retry * 1.2 + 3, gap
        assert read_hello(c2).startswith(f"ORVPUSH1 {TOKEN} ".encode())
        assert not a.records("orvik-agent: push connection failed")
        c2.close()
    finally:
        t.close()
    assert TOKEN not in a.log()


def test_failed_logins_are_told_once_and_retried(settings, push_agent, keygen):
    d, _ = settings
    stranger = keygen("ed25519", comment="stranger")
    node = Node()
    a = push_agent(f"{TOKEN}@{node.addr}", args=["--no-listen"])
    # First attempt: the node sends garbage where SSH should begin.
    c = node.accept()
    read_hello(c)
    c.sendall(b"WS" + os.urandom(4096) + b"\r\n" * 100)
    a.wait_record("orvik-agent: push connection failed")
    try:
        c.close()
    except OSError:
        pass
    failed_at = time.monotonic()
    # Second attempt after 4 to 6 s: a key the keys file does not list.
    c = node.accept(timeout=20)
    gap = time.monotonic() - failed_at
    assert 3.5 <= gap <= 10, gap
    read_hello(c)
    c.sendall(b"WS")
    with pytest.raises(paramiko.AuthenticationException):
        login(c, stranger)
    c.close()
    recs = a.wait_record("orvik-agent: push connection failed", count=2)
    want = f'msg="orvik-agent: push connection failed" node={node.addr} ' \
           'err="SSH login of the node failed (is its key in keys?)"'
    assert [r.split(" level=")[1] for r in recs] == [f"WARN {want}", f"DEBUG {want}"], recs
    assert a.program.alive()
    assert TOKEN not in a.log()


def test_push_connection_takes_a_connection_slot(settings, push_agent):
    d, key = settings
    node = Node()
    port = free_port()
    a = push_agent(f"{TOKEN}@{node.addr}",
                   args=["--listen", "127.0.0.1", "--port", str(port), "--max-conns", "1"])
    c = node.accept()
    read_hello(c)
    c.sendall(b"WS")
    t = login(c, key)
    a.wait_record("orvik-agent: connected")
    inbound = paramiko.SSHClient()
    inbound.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    try:
        # The agent lets the key in and hangs up at once: paramiko may see the
        # hang-up before it has taken in the login's success.
        try:
            inbound.connect("127.0.0.1", port=port, username="node", key_filename=key, look_for_keys=False,
                            allow_agent=False, timeout=10, banner_timeout=10, auth_timeout=10)
        except paramiko.SSHException:
            pass
        rec = a.wait_record("orvik-agent: too many connections")[0]
        assert re.search(r" remote=127\.0\.0\.1:\d+$", rec), rec
    finally:
        inbound.close()
    status, out = run(t, "info")  # the push connection is untouched
    assert status == 0 and json.loads(out)["agent"] == "orvik-agent"
    t.close()


def test_targets_are_independent_and_stop_is_prompt(settings, push_agent):
    d, key = settings
    silent, good = Node(), Node()
    (d / "connect").write_text(f"# nodes\n{TOKEN}@{good.addr}\n{OTHER_TOKEN}@{good.addr}\n")
    # The silent node first; the good one on the command line and again in the file.
    a = push_agent(f"{TOKEN}@{silent.addr}", f"{TOKEN}@{good.addr}", args=["--no-listen"])
    s = silent.accept()
    read_hello(s)
    hellos = set()
    conns = []
    session = None
    for _ in range(2):
        c = good.accept(timeout=5)
        token = read_hello(c).split(b" ")[1].decode()
        hellos.add(token)
        if token == OTHER_TOKEN:
            c.sendall(b"WS")
            session = login(c, key)
        else:
            c.sendall(b"W")
            conns.append(c)
    assert hellos == {TOKEN, OTHER_TOKEN}
    a.wait_record("orvik-agent: connected")
    good.ls.settimeout(0.5)
    with pytest.raises(socket.timeout):
        good.ls.accept()  # the duplicate is served once
    running = a.records("orvik-agent: running")[0]
    assert f" push={silent.addr},{good.addr},{good.addr} " in running, running

    # Stop while one target waits for "W", one for "S" and one is logged in.
    start = time.monotonic()
    a.program.proc.send_signal(signal.SIGTERM)
    assert a.program.proc.wait(timeout=6) == 0
    assert time.monotonic() - start < 5.5
    assert a.records("orvik-agent: stopping") and a.records("orvik-agent: disconnected")
    for c in conns + [s]:
        c.settimeout(5)
        assert c.recv(1) == b""  # the agent closed its end
    end = time.monotonic() + 5
    while session.is_active() and time.monotonic() < end:
        time.sleep(0.05)
    assert not session.is_active()
    assert TOKEN not in a.log() and OTHER_TOKEN not in a.log()


@pytest.mark.skipif(not os.path.isfile(EXE), reason="Windows build missing")
def test_windows_program_dials_a_node(settings, start_program):
    d, key = settings
    node = Node()
    win_dir = "Z:" + str(d).replace("/", "\\")
    p = start_program(["bash", WINE_RUN, EXE, "run", "--dir", win_dir, "--no-listen",
                       "--connect", f"{TOKEN}@{node.addr}"])
    c = node.accept(timeout=90)
    hello = read_hello(c)
    assert re.fullmatch(rf"ORVPUSH1 {TOKEN} SHA256:[A-Za-z0-9+/]{{43}}\n".encode(), hello), hello
    c.sendall(b"WS")
    t = login(c, key)
    status, out = run(t, "info")
    assert status == 0
    info = json.loads(out)
    assert info["os"] == "windows" and info["agent"] == "orvik-agent"
    t.close()
    a = Agent(p)
    assert re.search(r' msg="orvik-agent: running" .* addr=off ', a.log()), a.log()
