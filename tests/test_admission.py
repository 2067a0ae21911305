"""Admission before login, through the real agent: peers that keep failing the
handshake are turned away before the greeting, strangers hold only a few
pending handshakes, and a node that logged in keeps its way in.

Each test uses its own 127.0.x.y source addresses (the client socket is bound
before it connects) and its own agent, so the failure table starts empty."""
import logging
import os
import socket
import time

import paramiko
import pytest

from conftest import build_path, free_port, make_key, run_ssh

BIN = os.environ.get("ORVIK_BIN") or build_path("orvik-agent")
pytestmark = pytest.mark.skipif(not os.path.isfile(BIN), reason="host build missing")

GREETING = b"SSH-2.0-orvik-agent\r\n"
LISTED_NET = "127.0.8.0/24"  # the from= list of the second node key

logging.getLogger("paramiko").setLevel(logging.CRITICAL)  # refused logins are expected here


class Agent:
    def __init__(self, prog, port, node_key, listed_key, stranger_key):
        self.prog, self.port = prog, port
        self.node_key, self.listed_key, self.stranger_key = node_key, listed_key, stranger_key

    def log(self):
        return self.prog.log()

    def wait_log(self, text, timeout=5.0):
        """Waits for a log line containing text; returns that line."""
        end = time.monotonic() + timeout
        while True:
            for line in self.log().splitlines():
                if text in line:
                    return line
            if time.monotonic() > end:
                raise AssertionError(f"no log line with {text!r}:\n{self.log()}")
            time.sleep(0.02)

    def connect(self, src):
        require_loopback(src)
        s = socket.socket()
        s.bind((src, 0))
        s.settimeout(5)
        s.connect(("127.0.0.1", self.port))
        return s

    def info(self, src, key=None):
        """Logs in from src with the OpenSSH client and runs info."""
        r = run_ssh(self.port, key or self.node_key, "info", "-b", src, timeout=20)
        return r.returncode, r.stdout, r.stderr


def require_loopback(addr):
    assert addr.startswith("127."), addr


def first_line(sock, timeout=2.0):
    """The server's first line; b"" when it closed without one, None when it
    neither greeted nor closed within timeout."""
    sock.settimeout(timeout)
    data = b""
    try:
        while not data.endswith(b"\n"):
            chunk = sock.recv(256)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, BrokenPipeError):
        pass
    except socket.timeout:
        return data or None
    return data


def wait_closed(sock, timeout):
    """Reads until the server closes; returns the seconds it took, or None."""
    t0 = time.monotonic()
    sock.settimeout(timeout)
    try:
        while sock.recv(4096):
            pass
    except (ConnectionResetError, BrokenPipeError):
        pass
    except socket.timeout:
        return None
    return time.monotonic() - t0


def local(sock):
    a, p = sock.getsockname()
    return f"{a}:{p}"


@pytest.fixture
def agent(tmp_path, start_program):
    node = make_key(tmp_path, name="node")
    listed = make_key(tmp_path, name="listed")
    stranger = make_key(tmp_path, name="stranger")
    d = tmp_path / "agent"
    d.mkdir(mode=0o700)
    with open(node + ".pub") as f:
        lines = f.read()
    with open(listed + ".pub") as f:
        lines += f'from="{LISTED_NET}" ' + f.read()
    (d / "keys").write_text(lines)
    os.chmod(d / "keys", 0o600)
    port = free_port()
    prog = start_program([BIN, "run", "--dir", str(d), "--listen", "127.0.0.1", "--port", str(port),
                          "--debug"], port=port)
    yield Agent(prog, port, node, listed, stranger)
    assert prog.alive(), prog.log()


# Ways to fail one handshake; each returns the connection's local address as
# the agent logs it, after checking that the agent greeted it.
def fail_garbage(agent, src):
    with agent.connect(src) as s:
        assert first_line(s) == GREETING
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        assert wait_closed(s, 5) is not None
        return local(s)


def fail_silent_close(agent, src):
    # Open and close again without a byte of SSH.
    with agent.connect(src) as s:
        assert first_line(s) == GREETING
        return local(s)


def fail_unknown_key(agent, src):
    s = agent.connect(src)
    t = paramiko.Transport(s)
    try:
        t.start_client(timeout=5)
        key = paramiko.Ed25519Key.from_private_key_file(agent.stranger_key)
        with pytest.raises(paramiko.AuthenticationException):
            t.auth_publickey("node", key)
        assert t.remote_version == GREETING.strip().decode()
        return local(s)
    finally:
        t.close()
        s.close()


FAILURES = [fail_garbage, fail_silent_close, fail_unknown_key]


@pytest.mark.parametrize("fail", FAILURES, ids=lambda f: f.__name__)
def test_fifth_failure_blocks_the_address(agent, fail):
    bad, other, node_src = "127.0.5.1", "127.0.5.2", "127.0.5.3"
    for _ in range(5):
        addr = fail(agent, bad)  # greeted every time: four failures do not block
        # The failure is counted before the agent writes its record.
        agent.wait_log(f"remote={addr}")

    with agent.connect(bad) as s:
        t0 = time.monotonic()
        assert first_line(s) == b""  # closed, no greeting
        assert time.monotonic() - t0 < 1.0
        assert local(s) not in agent.log()  # a refused connection leaves no record

    with agent.connect(other) as s:
        assert first_line(s) == GREETING
    rc, out, err = agent.info(node_src)
    assert rc == 0, err
    assert b'"agent":"orvik-agent"' in out


def test_unknown_peers_hold_few_pending_handshakes(agent):
    good = "127.0.6.9"
    rc, _, err = agent.info(good)  # this address is now known as good
    assert rc == 0, err

    held = []
    try:
        def turned_away(src):
            with agent.connect(src) as s:
                assert first_line(s) == b"", src
                agent.wait_log(f'msg="orvik-agent: too many connections without login" remote={local(s)}')

        def hold(src, n):
            for _ in range(n):
                s = agent.connect(src)
                held.append((s, time.monotonic()))
                assert first_line(s) == GREETING, src

        # Three silent connections from one address; its fourth is closed.
        hold("127.0.6.1", 3)
        turned_away("127.0.6.1")
        # Eight in all (3 + 3 + 2 from three addresses); a ninth from a fresh address is closed.
        hold("127.0.6.2", 3)
        hold("127.0.6.3", 2)
        turned_away("127.0.6.4")

        # A listed address has its own budget, a good one too: the node still logs in.
        with agent.connect("127.0.8.1") as s:
            assert first_line(s) == GREETING
        rc, out, err = agent.info(good)
        assert rc == 0, err

        # Strangers get 3 s for the handshake, not the 10 s of known peers.
        s, opened = held[0]
        took = wait_closed(s, 8)
        assert took is not None
        assert 2.5 <= time.monotonic() - opened <= 5.0
    finally:
        for s, _ in held:
            s.close()


def test_good_address_is_not_blocked_by_later_failures(agent):
    node_src = "127.0.7.1"
    rc, _, err = agent.info(node_src)
    assert rc == 0, err

    for _ in range(6):
        agent.wait_log(f"remote={fail_garbage(agent, node_src)}")
    rc, out, err = agent.info(node_src)
    assert rc == 0, err
    assert b'"agent":"orvik-agent"' in out

    # A good address holds up to eight pending handshakes of its own; at the
    # limit a new one pushes out the oldest once that is 2 s old.
    held = []
    try:
        for _ in range(8):
            s = agent.connect(node_src)
            held.append(s)
            assert first_line(s) == GREETING
        opened = time.monotonic()
        with agent.connect(node_src) as s:
            assert first_line(s) == b""  # the oldest is still younger than 2 s
        time.sleep(max(0.0, opened + 2.2 - time.monotonic()))
        s = agent.connect(node_src)
        held.append(s)
        assert first_line(s) == GREETING
        took = wait_closed(held[0], 2)
        assert took is not None and took < 1.0, "the oldest pending handshake was not pushed out"
        # The others keep waiting for their handshake.
        assert first_line(held[1], 0.2) is None
    finally:
        for s in held:
            s.close()
