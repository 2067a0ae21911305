"""Many sessions on one connection, the agent on one CPU: every message the
agent sends on a channel is checked against the channel's life (nothing
before the open's answer, nothing after the agent's CLOSE, an id reused only
after both CLOSEs) and every session must end with its exit status.

The checker sits under paramiko's transport: it sees every message in the
order it arrived, and every message paramiko sends before it is sent."""
import json
import os
import struct
import subprocess
import threading

import paramiko
import pytest

from conftest import build_path, free_port

BIN = os.environ.get("ORVIK_BIN") or build_path("orvik-agent")

pytestmark = pytest.mark.skipif(not os.path.isfile(BIN), reason="orvik-agent not built")

OPEN, CONFIRM, OPEN_FAIL, WINDOW, DATA, EXT, EOF, CLOSE, REQUEST, SUCCESS, FAILURE = range(90, 101)


class ChannelChecker:
    """Records protocol faults of the server seen on the wire."""

    def __init__(self, transport):
        self.mu = threading.Lock()
        self.faults = []
        self.chan = {}  # our id -> state
        self.server_ids = {}  # server id -> our id, while the server's id is in use
        pk = transport.packetizer
        real_read, real_send = pk.read_message, pk.send_message

        def read_message():
            ptype, m = real_read()
            if OPEN <= ptype <= FAILURE:
                # paramiko has taken the message number off already.
                self._incoming(ptype, bytes([ptype]) + m.asbytes())
            return ptype, m

        def send_message(m):
            raw = m.asbytes()
            if raw and OPEN <= raw[0] <= FAILURE:
                self._outgoing(raw[0], raw)
            return real_send(m)

        pk.read_message, pk.send_message = read_message, send_message

    def fault(self, text):
        self.faults.append(text)

    def _outgoing(self, ptype, raw):
        with self.mu:
            if ptype == OPEN:
                n = struct.unpack(">I", raw[1:5])[0]
                ours = struct.unpack(">I", raw[5 + n:9 + n])[0]
                self.chan[ours] = {"state": "opening", "server": None, "exit": False,
                                   "we_closed": False}
            elif ptype == CLOSE:
                server = struct.unpack(">I", raw[1:5])[0]
                ours = self.server_ids.get(server)
                if ours is not None:
                    st = self.chan[ours]
                    st["we_closed"] = True
                    if st["state"] == "closed":
                        del self.server_ids[server]

    def _incoming(self, ptype, raw):
        ours = struct.unpack(">I", raw[1:5])[0]
        with self.mu:
            st = self.chan.get(ours)
            if st is None:
                self.fault(f"message {ptype} for channel {ours} never opened")
                return
            if st["state"] == "closed":
                self.fault(f"message {ptype} on channel {ours} after the server's CLOSE")
                return
            if st["state"] == "opening":
                if ptype == CONFIRM:
                    server = struct.unpack(">I", raw[5:9])[0]
                    if server in self.server_ids:
                        self.fault(f"server id {server} reused before both CLOSEs "
                                   f"(still ours {self.server_ids[server]})")
                    self.server_ids[server] = ours
                    st["server"] = server
                    st["state"] = "open"
                elif ptype == OPEN_FAIL:
                    st["state"] = "failed"
                else:
                    self.fault(f"message {ptype} on channel {ours} before the open's answer")
                return
            if ptype in (CONFIRM, OPEN_FAIL):
                self.fault(f"second open answer on channel {ours}")
            elif ptype == REQUEST:
                n = struct.unpack(">I", raw[5:9])[0]
                if raw[9:9 + n] == b"exit-status":
                    st["exit"] = True
            elif ptype == CLOSE:
                st["state"] = "closed"
                if st["we_closed"]:
                    del self.server_ids[st["server"]]


@pytest.fixture
def pinned_agent(tmp_path, keygen, start_program):
    d = tmp_path / "settings"
    d.mkdir(mode=0o700)
    key = keygen("ed25519", comment="stress")
    keys = d / "keys"
    keys.write_text(open(key + ".pub").read())
    os.chmod(keys, 0o600)
    port = free_port()
    cpu = str(min(os.sched_getaffinity(0)))
    p = start_program(["taskset", "-c", cpu, BIN, "run", "--dir", str(d), "--listen", "127.0.0.1",
                       "--port", str(port)], port=port)
    yield p, port, key
    assert p.alive(), p.log()


def connect(port, key):
    t = paramiko.Transport(("127.0.0.1", port))
    t.start_client(timeout=10)
    checker = ChannelChecker(t)
    t.auth_publickey("node", paramiko.Ed25519Key.from_private_key_file(key))
    return t, checker


def one_session(t, eager):
    """One info session. An eager client closes as soon as it has the exit
    status, so its CLOSE meets the agent's EOF and CLOSE on the way."""
    ch = t.open_session(timeout=20)
    ch.settimeout(20)
    ch.exec_command("info")
    out = b""
    if eager:
        # recv_exit_status waits for the exit status or the close; the
        # answer came before either.
        status = ch.recv_exit_status()
        while ch.recv_ready():
            out += ch.recv(65536)
    else:
        while True:
            b = ch.recv(65536)
            if not b:
                break
            out += b
        status = ch.recv_exit_status()
    ready = ch.exit_status_ready()
    ch.close()
    return out, status, ready


def check_answers(results):
    bad = [(status, ready, out[:80]) for out, status, ready in results
           if status != 0 or not ready or json.loads(out)["agent"] != "orvik-agent"]
    assert not bad, f"{len(bad)} sessions without a good answer: {bad[:5]}"


def finish(t, checker, p, expected):
    assert t.is_active(), p.log()
    t.close()
    with checker.mu:
        faults = list(checker.faults)
        no_exit = [i for i, st in checker.chan.items() if st["state"] != "failed" and not st["exit"]]
        opened = len(checker.chan)
    assert not faults, faults[:10]
    assert not no_exit, f"{len(no_exit)} channels without exit status"
    assert opened == expected


def test_sequential_sessions_on_one_connection(pinned_agent):
    p, port, key = pinned_agent
    t, checker = connect(port, key)
    results = [one_session(t, i % 2 == 0) for i in range(1000)]
    check_answers(results)
    finish(t, checker, p, 1000)


def test_four_sessions_in_flight_on_one_connection(pinned_agent):
    p, port, key = pinned_agent
    t, checker = connect(port, key)
    results, errors = [], []
    lock = threading.Lock()

    def worker():
        for i in range(500):
            try:
                r = one_session(t, i % 2 == 0)
            except Exception as e:  # a refused open or a broken session
                with lock:
                    errors.append(repr(e))
                return
            with lock:
                results.append(r)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(120)
    assert not errors, errors[:5]
    check_answers(results)
    finish(t, checker, p, 2000)
