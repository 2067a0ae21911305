"""What a logged-in node can make the agent hold or do, from raw messages over
paramiko's low level transport: floods on a channel, key exchanges on
demand. Each case checks the agent's memory or its answer, and that the
agent goes on serving."""
import json
import os
import socket
import struct
import threading
import time

import paramiko
import pytest

from conftest import build_path, free_port, run_ssh

BIN = os.environ.get("ORVIK_BIN") or build_path("orvik-agent")

pytestmark = pytest.mark.skipif(not os.path.isfile(BIN), reason="orvik-agent not built")

MSG_IGNORE = 2
CLOSE, REQUEST = 97, 98


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.fixture
def agent(tmp_path, keygen, start_program):
    d = tmp_path / "settings"
    d.mkdir(mode=0o700)
    key = keygen("ed25519", comment="hardening")
    keys = d / "keys"
    keys.write_text(open(key + ".pub").read())
    os.chmod(keys, 0o600)
    port = free_port()
    # An ASan build keeps freed memory in its quarantine (256 MiB), which
    # would read as growth; without it freed memory is taken again.
    asan = (os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0").lstrip(":")
    p = start_program([BIN, "run", "--dir", str(d), "--listen", "127.0.0.1", "--port", str(port),
                       "--debug"], port=port, env={**os.environ, "ASAN_OPTIONS": asan})
    yield p, port, key
    assert p.alive(), p.log()


def login(port, key, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    t = paramiko.Transport(s)
    t.start_client(timeout=10)
    t.auth_publickey("node", paramiko.Ed25519Key.from_private_key_file(key))
    return t


def swallow_close(t):
    """The server's CLOSE never reaches paramiko, which would answer it: the
    channels stay half-closed on the agent's side."""
    pk = t.packetizer
    real = pk.read_message

    def read_message():
        ptype, m = real()
        if ptype == CLOSE:
            return MSG_IGNORE, paramiko.Message(b"\0\0\0\0")
        return ptype, m

    pk.read_message = read_message


def channel_request(server_id, kind, want, payload=b""):
    m = paramiko.Message()
    m.add_byte(bytes([REQUEST]))
    m.add_int(server_id)
    m.add_string(kind)
    m.add_boolean(want)
    m.add_bytes(payload)
    return m


def serving(port, key):
    r = run_ssh(port, key, "info")
    return r.returncode == 0 and json.loads(r.stdout)["agent"] == "orvik-agent"


def test_request_flood_on_a_half_closed_channel_holds_nothing(agent):
    p, port, key = agent
    t = login(port, key)
    swallow_close(t)
    ch = t.open_session(timeout=10)
    ch.exec_command("info")
    assert ch.recv_exit_status() == 0
    server_id = ch.remote_chanid
    before = rss_kib(p.proc.pid)
    # 80 MiB of requests the agent has no reader for, half of them wanting a reply.
    blob = os.urandom(4096)
    for i in range(20000):
        t._send_user_message(channel_request(server_id, "env", i % 2 == 0, blob))
        if not t.is_active():
            break
    # A global request with a reply orders us after the flood.
    assert t.global_request("orvik-flood-done@test", wait=True) is None
    grown = rss_kib(p.proc.pid) - before
    t.close()
    assert grown < 16 * 1024, f"the agent grew by {grown} KiB"
    assert serving(port, key)


def test_requests_waiting_for_a_reply_are_bounded(agent):
    """A node that sends want-reply requests faster than it reads: the agent
    ends that connection instead of queueing without end."""
    p, port, key = agent
    t = login(port, key, rcvbuf=4096)
    ch = t.open_session(timeout=10)
    # paramiko's reader is stopped: nothing we send is read back.
    gate = threading.Event()
    real = t.packetizer.read_message

    def stalled():
        gate.wait(30)
        return real()

    t.packetizer.read_message = stalled
    # paramiko's thread is in a read already: the reply to this ends it, and
    # its next read waits at the gate.
    assert t.global_request("orvik-stall@test", wait=True) is None
    before = rss_kib(p.proc.pid)
    sent = 0
    t0 = time.monotonic()
    try:
        while time.monotonic() - t0 < 20 and sent < 1_000_000:
            t._send_user_message(channel_request(ch.remote_chanid, "pty-req", True))
            sent += 1
    except (EOFError, OSError, paramiko.SSHException) as e:
        pass
    took = time.monotonic() - t0
    grown = rss_kib(p.proc.pid) - before
    gate.set()
    t.close()
    assert took < 20 and sent < 1_000_000, f"still taking requests after {sent}"
    assert grown < 16 * 1024, f"the agent grew by {grown} KiB"
    assert serving(port, key)
