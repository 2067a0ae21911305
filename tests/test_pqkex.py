"""The post-quantum hybrid key exchanges against the OpenSSH 10 client (which
scripts/deps.sh unpacks beside the system's): on its defaults it must choose
mlkem768x25519-sha256, and sntrup761x25519-sha512 when asked; a login, info,
collect and a rekey work over each, on the Linux build and on the .exe under
Wine."""
import os
import re
import subprocess
import time

import pytest

from conftest import SSH10, SSH_BASE, free_port, run_ssh
from test_agent import BIN, EXE, WINE_RUN, answer
from test_push import settings  # noqa: F401 (a fixture: the settings directory and the node key)

pytestmark = pytest.mark.skipif(SSH10 is None, reason="OpenSSH 10 client missing (run scripts/deps.sh)")

# None: the client's defaults.
ASKED = [None, "sntrup761x25519-sha512", "sntrup761x25519-sha512@openssh.com"]


def kex_lines(text):
    return re.findall(r"debug1: kex: algorithm: (\S+)", text)


def check_exchanges(port, key, kex, tmp):
    """One connection (a master, that sessions share): collect, a rekey that
    its answer brings about, then info; each exchange with the method wanted."""
    want = kex or "mlkem768x25519-sha256"
    # (the client adds 17 bytes to the control path, which must stay short)
    n = ASKED.index(kex)
    ctl, log = str(tmp / f"c{n}"), tmp / f"ssh{n}.log"
    opts = ["-v", "-E", str(log), "-o", "ControlMaster=yes", "-o", f"ControlPath={ctl}",
            "-o", "RekeyLimit=1K"] + (["-o", f"KexAlgorithms={kex}"] if kex else [])
    master = subprocess.Popen([SSH10, *opts, *SSH_BASE[1:], "-N", "-i", key, "-p", str(port), "node@127.0.0.1"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mux = ["-o", f"ControlPath={ctl}", "-o", "ControlMaster=no"]
    try:
        end = time.monotonic() + 30
        while not os.path.exists(ctl):
            assert master.poll() is None and time.monotonic() < end, log.read_text()
            time.sleep(0.05)
        assert kex_lines(log.read_text()) == [want], log.read_text()
        rep = answer(run_ssh(port, key, "collect", *mux, ssh=SSH10))
        assert rep["v"] == 1 and rep["mem"]["total"] > 0
        # collect's few kilobytes ask for new keys: wait until both sides have them.
        while log.read_text().count("SSH2_MSG_NEWKEYS received") < 2:
            assert master.poll() is None and time.monotonic() < end, log.read_text()
            time.sleep(0.05)
        assert answer(run_ssh(port, key, "info", *mux, ssh=SSH10))["v"] == 1
        chosen = kex_lines(log.read_text())
        assert len(chosen) >= 2 and set(chosen) == {want}, log.read_text()
    finally:
        master.terminate()
        master.wait(timeout=10)


@pytest.mark.parametrize("kex", ASKED, ids=lambda k: k or "defaults")
def test_linux_build(settings, start_program, tmp_path, kex):
    d, key = settings
    port = free_port()
    p = start_program([BIN, "run", "--dir", str(d), "--listen", "127.0.0.1", "--port", str(port)], port=port)
    check_exchanges(port, key, kex, tmp_path)
    assert "level=ERROR" not in p.log()


@pytest.mark.skipif(not os.path.isfile(EXE), reason="Windows build missing")
def test_windows_program_under_wine(settings, start_program, tmp_path):
    d, key = settings
    port = free_port()
    win_dir = "Z:" + str(d).replace("/", "\\")
    start_program(["bash", WINE_RUN, EXE, "run", "--dir", win_dir, "--listen", "127.0.0.1", "--port", str(port)],
                  port=port, timeout=90)
    for kex in ASKED[:2]:
        check_exchanges(port, key, kex, tmp_path)
