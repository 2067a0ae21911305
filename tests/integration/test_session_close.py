"""A node that closes its channel while its command still runs: the command
ends with the channel. paramiko asks for a collect that waits for a slow
local check and closes the channel as soon as the exec is accepted, again
and again; the agent keeps no thread per abandoned session, and the next
collect is answered without waiting for the abandoned ones."""
import json
import os
import time

import paramiko
import pytest

from conftest import build_path, free_port, paramiko_exec

BIN = os.environ.get("ORVIK_BIN") or build_path("orvik-agent")

pytestmark = [
    pytest.mark.skipif(not os.path.isfile(BIN), reason="orvik-agent not built"),
    pytest.mark.skipif(os.geteuid() != 0, reason="scripts are trusted only when root owns them"),
]


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def run(t, command):
    """The answer of one command, which must succeed."""
    status, out = paramiko_exec(t, command, timeout=20)
    assert status == 0
    return json.loads(out)


def test_abandoned_collects_end_with_their_channels(tmp_path, keygen, start_program):
    d = tmp_path / "settings"
    d.mkdir(mode=0o700)
    local = tmp_path / "checks"
    local.mkdir(mode=0o755)
    slow = local / "slow.exe"
    slow.write_text("#!/bin/sh\nsleep 25\necho '0 slow -'\n")
    os.chmod(slow, 0o755)
    key = keygen()
    (d / "keys").write_text(open(key + ".pub").read())
    os.chmod(d / "keys", 0o600)
    port = free_port()
    p = start_program([BIN, "run", "--dir", str(d), "--local", str(local), "--listen", "127.0.0.1",
                       "--port", str(port)], port=port)

    t = paramiko.Transport(("127.0.0.1", port))
    t.start_client(timeout=10)
    t.auth_publickey("node", paramiko.Ed25519Key.from_private_key_file(key))
    assert run(t, "info")["agent"] == "orvik-agent"  # the connection and a session thread exist
    before = threads(p.proc.pid)

    # The first collect starts the check and waits for it, holding the one
    # collect slot; each later one would wait for that slot.
    for _ in range(20):
        ch = t.open_session(timeout=20)
        ch.exec_command("collect local")
        ch.close()
    # Four session threads at most, and the check's own run.
    assert threads(p.proc.pid) <= before + 6

    t0 = time.monotonic()
    rep = run(t, "collect local")
    # The abandoned first collect would have held the slot for three
    # quarters of the collect time-out (over 11 s).
    assert time.monotonic() - t0 < 8
    assert [n["note"] for n in rep["notes"] if n.get("sec") == "local"] == [
        "slow.exe: running for the first time - result follows with the next query"]
    assert run(t, "info")["agent"] == "orvik-agent"
    t.close()
    assert p.alive(), p.log()
