"""What widely used clients send, and how the agent ends connections, shown
with raw messages over paramiko's low level transport: refused requests that
want no reply, the DISCONNECT reasons the agent gives, and the log record of
a connection that ended on the node's protocol fault."""
import os
import signal
import struct
import threading
import time

import paramiko
import pytest

from conftest import build_path, free_port

BIN = os.environ.get("ORVIK_BIN") or build_path("orvik-agent")

pytestmark = pytest.mark.skipif(not os.path.isfile(BIN), reason="orvik-agent not built")

MSG_DISCONNECT, REQUEST = 1, 98


@pytest.fixture
def agent(tmp_path, keygen, start_program):
    d = tmp_path / "settings"
    d.mkdir(mode=0o700)
    key = keygen("ed25519", comment="interop")
    keys = d / "keys"
    keys.write_text(open(key + ".pub").read())
    os.chmod(keys, 0o600)
    port = free_port()
    p = start_program([BIN, "run", "--dir", str(d), "--listen", "127.0.0.1", "--port", str(port),
                       "--debug"], port=port)
    return p, port, key, keys


class Node:
    """A logged-in paramiko transport that records the DISCONNECT it gets."""

    def __init__(self, port, key):
        self.t = paramiko.Transport(("127.0.0.1", port))
        self.t.start_client(timeout=10)
        self.disconnect = None
        self.got = threading.Event()
        pk = self.t.packetizer
        real = pk.read_message

        def read_message():
            ptype, m = real()
            if ptype == MSG_DISCONNECT:
                raw = m.asbytes()
                n = struct.unpack(">I", raw[4:8])[0]
                self.disconnect = (struct.unpack(">I", raw[:4])[0], raw[8:8 + n].decode())
                self.got.set()
            return ptype, m

        pk.read_message = read_message
        self.t.auth_publickey("node", paramiko.Ed25519Key.from_private_key_file(key))

    def reason(self, timeout=10):
        assert self.got.wait(timeout), "no DISCONNECT"
        return self.disconnect

    def request(self, ch, kind, payload=b""):
        m = paramiko.Message()
        m.add_byte(bytes([REQUEST]))
        m.add_int(ch.remote_chanid)
        m.add_string(kind)
        m.add_boolean(False)
        m.add_bytes(payload)
        self.t._send_user_message(m)


def sshstr(s):
    return struct.pack(">I", len(s)) + s


@pytest.mark.parametrize("kind,payload,text", [
    ("exec", sshstr(b"nosuch"), b"unknown command\n"),
    ("exec", sshstr(b"collect Cpu"), b"invalid section\n"),
    ("shell", b"", b"shell requests are not supported\n"),
    ("subsystem", sshstr(b"sftp"), b"subsystem requests are not supported\n"),
])
def test_refused_request_without_reply_answers_on_the_channel(agent, kind, payload, text):
    """Without a reply wanted, a refusal the client cannot see would end, ten
    seconds later, in a close without exit status: success for the client."""
    p, port, key, _ = agent
    node = Node(port, key)
    try:
        ch = node.t.open_session(timeout=10)
        ch.settimeout(10)
        t0 = time.monotonic()
        node.request(ch, kind, payload)
        assert ch.recv_exit_status() == 1
        assert time.monotonic() - t0 < 5
        assert ch.makefile_stderr().read() == text
        assert ch.makefile().read() == b""
        # The connection goes on.
        ch2 = node.t.open_session(timeout=10)
        ch2.exec_command("info")
        assert ch2.recv_exit_status() == 0
    finally:
        node.t.close()


def test_protocol_error_gives_reason_2_and_is_logged(agent):
    p, port, key, _ = agent
    node = Node(port, key)
    m = paramiko.Message()
    m.add_byte(bytes([REQUEST]))
    m.add_int(77)  # no such channel
    m.add_string("env")
    m.add_boolean(False)
    node.t._send_user_message(m)
    reason, text = node.reason()
    node.t.close()
    assert reason == 2
    assert text == "ssh: message 98 for unknown channel 77"
    end = time.monotonic() + 10
    while time.monotonic() < end:
        lines = [ln for ln in p.log().splitlines() if 'msg="orvik-agent: disconnected"' in ln]
        if lines:
            break
        time.sleep(0.05)
    assert lines and lines[0].endswith(' err="ssh: message 98 for unknown channel 77"'), p.log()


def test_plain_end_is_logged_without_err(agent):
    p, port, key, _ = agent
    node = Node(port, key)
    ch = node.t.open_session(timeout=10)
    ch.exec_command("info")
    assert ch.recv_exit_status() == 0
    node.t.close()
    end = time.monotonic() + 10
    while time.monotonic() < end and 'msg="orvik-agent: disconnected"' not in p.log():
        time.sleep(0.05)
    lines = [ln for ln in p.log().splitlines() if 'msg="orvik-agent: disconnected"' in ln]
    assert lines and " err=" not in lines[0], p.log()


def test_withdrawn_key_and_stop_give_their_reasons(agent):
    p, port, key, keys = agent
    first = Node(port, key)
    second = Node(port, key)
    # The key goes from the keys file: the re-check ends the connection.
    keys.write_text("")
    try:
        assert first.reason(timeout=15) == (11, "key no longer allowed")
    finally:
        first.t.close()
    second.t.close()
    keys.write_text(open(key + ".pub").read())
    end = time.monotonic() + 10
    while True:  # the keys file is read again within a second or so
        try:
            third = Node(port, key)
            break
        except paramiko.AuthenticationException:
            assert time.monotonic() < end
            time.sleep(0.2)
    try:
        p.proc.send_signal(signal.SIGTERM)
        assert third.reason() == (11, "server stopping")
    finally:
        third.t.close()
