"""Key replacement over SSH: a node sends a new keys file with `keys`; the agent
checks it strictly, restricts it to the node's own from= addresses, writes it
and throws out connections whose key is gone."""
import json
import os
import time

import paramiko
import pytest

from conftest import build_path, free_port, run_ssh

BIN = os.environ.get("ORVIK_BIN") or build_path("orvik-agent")


class Agent:
    def __init__(self, program, port, dir_):
        self.program, self.port, self.dir = program, port, dir_
        self.keys_path = os.path.join(dir_, "keys")

    def keys_text(self):
        with open(self.keys_path, "rb") as f:
            return f.read()

    def send_keys(self, key, data):
        res = run_ssh(self.port, key, "keys", input=data)
        return res.returncode, json.loads(res.stdout) if res.stdout else None, res.stderr

    def paramiko(self, key):
        c = paramiko.SSHClient()
        c.set_missing_host_key_policy(paramiko.AutoAddPolicy())
        c.connect("127.0.0.1", port=self.port, username="node", key_filename=key, look_for_keys=False,
                  allow_agent=False, timeout=10, banner_timeout=10, auth_timeout=10)
        return c

    def records(self, msg):
        return [line for line in self.program.log().splitlines() if f'msg="{msg}"' in line]


def pub(key):
    with open(key + ".pub", "rb") as f:
        return f.read().strip()


@pytest.fixture
def agent(tmp_path, start_program):
    def start(keys_text):
        d = tmp_path / "settings"
        d.mkdir(mode=0o700, exist_ok=True)
        with open(d / "keys", "wb") as f:
            f.write(keys_text)
        os.chmod(d / "keys", 0o600)
        port = free_port()
        p = start_program([BIN, "run", "--dir", str(d), "--listen", "127.0.0.1", "--port", str(port)],
                          port=port)
        return Agent(p, port, str(d))
    return start


def test_unrestricted_node_replaces_the_file_byte_for_byte(agent, keygen):
    one, two = keygen(comment="one"), keygen(comment="two")
    a = agent(pub(one) + b"\n")
    new = b"# nodes of the second site\r\n\n  " + pub(one) + b"  \n" + pub(two) + b" second\n"
    rc, res, _ = a.send_keys(one, new)
    assert (rc, res) == (0, {"ok": True, "count": 2})
    assert a.keys_text() == new
    # The new key logs in at once, without waiting for the store's own look.
    assert run_ssh(a.port, two, "info").returncode == 0
    rec = a.records("orvik-agent: keys replaced")
    assert len(rec) == 1 and "count=2" in rec[0] and "key=SHA256:" in rec[0]


def test_restricted_node_hands_out_only_its_own_restriction(agent, keygen):
    one, two, three = keygen(), keygen(), keygen()
    a = agent(b'from="127.0.0.0/8" ' + pub(one) + b"\n")
    rc, res, _ = a.send_keys(one, pub(one) + b"\nno-pty " + pub(two) + b"\n")
    assert (rc, res) == (0, {"ok": True, "count": 2})
    assert a.keys_text() == (b'from="127.0.0.0/8" ' + pub(one) + b"\n" +
                             b'from="127.0.0.0/8",no-pty ' + pub(two) + b"\n\n")
    assert run_ssh(a.port, two, "info").returncode == 0

    before = a.keys_text()
    for line in [b'from="192.168.0.0/16" ', b'from="127.0.0.0/8,10.0.0.0/8" ']:
        rc, res, _ = a.send_keys(one, b"# new\n" + pub(one) + b"\n" + line + pub(three) + b"\n")
        assert (rc, res) == (1, {"ok": False,
                                 "error": "line 3: from= must match the restriction of the requesting key"})
        assert a.keys_text() == before
    assert run_ssh(a.port, three, "info").returncode != 0


def test_restriction_that_outgrows_the_file_limit_is_refused(agent, keygen):
    one = keygen()
    a = agent(b'from="127.0.0.0/8" ' + pub(one) + b"\n")
    # 60 long lines fit into 65536 bytes; each one grows by the from= option.
    line = pub(one) + b" " + b"c" * (1080 - len(pub(one)) - 1)
    data = b"\n".join([line] * 60)
    assert len(data) <= 65536 and len(data) + 60 * len(b'from="127.0.0.0/8" ') > 65536
    before = a.keys_text()
    rc, res, _ = a.send_keys(one, data)
    assert rc == 1 and res["ok"] is False
    assert res["error"] == "keys file with the from= restriction larger than 65536 bytes"
    assert a.keys_text() == before


def test_refusals_leave_the_file_untouched(agent, keygen):
    one, two = keygen(), keygen()
    a = agent(pub(one) + b"\n")
    before = a.keys_text()
    cases = [
        (b"# only a comment\n\n", "empty key list refused"),
        (b"", "empty key list refused"),
        (pub(one) + b"\n" + b"x" * 65536, "input larger than 65536 bytes"),
        (pub(one) + b"\nssh-ed25519 AAAA\n", "line 2: not a public key"),
        (b"\n".join([pub(two)] * 101), "more than 100 keys"),
        (b'environment="A=B" ' + pub(two), 'line 1: option "environment" not supported'),
    ]
    for data, want in cases:
        rc, res, _ = a.send_keys(one, data)
        assert (rc, res) == (1, {"ok": False, "error": want}), data[:40]
        assert a.keys_text() == before
    assert len(a.records("orvik-agent: keys refused")) == len(cases)
    # Exactly 65536 bytes are taken.
    exact = pub(one) + b"\n#" + b"p" * (65536 - len(pub(one)) - 2)
    assert len(exact) == 65536
    rc, res, _ = a.send_keys(one, exact)
    assert (rc, res) == (0, {"ok": True, "count": 1})
    assert a.keys_text() == exact


def test_removed_key_loses_its_connections_within_a_second(agent, keygen):
    one, two = keygen(), keygen()
    a = agent(pub(one) + b"\n" + pub(two) + b"\n")
    held = a.paramiko(one)
    try:
        assert held.get_transport().is_active()
        # The requesting connection drops its own key: the answer still comes.
        c = a.paramiko(one)
        ch = c.get_transport().open_session()
        ch.exec_command("keys")
        ch.sendall(pub(two) + b"\n")
        ch.shutdown_write()
        out = ch.makefile("rb").read()
        assert json.loads(out) == {"ok": True, "count": 1}
        sent = time.monotonic()
        # The regular re-check runs every 5 s; the one after a replacement
        # follows within about a second.
        while held.get_transport().is_active() or c.get_transport().is_active():
            assert time.monotonic() - sent < 4.5, "connections of the removed key still open"
            time.sleep(0.05)
        assert a.records("orvik-agent: key no longer allowed - connection closed")
        assert run_ssh(a.port, two, "info").returncode == 0
        assert run_ssh(a.port, one, "info").returncode != 0
    finally:
        held.close()
