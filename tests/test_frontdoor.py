"""The program's front door: command words, usage and version texts, run option
errors and the fingerprint command, through the built programs (the Linux
program and the .exe under Wine)."""
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import end_wine_prefix

BIN = os.environ.get("ORVIK_BIN", "")
EXE = os.environ.get("ORVIK_EXE", "")

USAGE = (
    b"usage: orvik-agent <command>\n"
    b'  install --key "<public key>" [--port 6465] [--connect token@node[:6466]] [--no-listen]\n'
    b"                                                install file, key and service, print the host key fingerprint\n"
    b"  uninstall                                     remove service, file and settings\n"
    b"  run [--port 6465] [--listen addr] [--dir path] run in the foreground\n"
    b"      [--connect token@node[:6466]] [--no-listen] connect to the node yourself (host behind NAT, VPS); nodes\n"
    b"                                                are also read from <dir>/connect\n"
    b"  fingerprint                                   print the host key fingerprint\n"
    b"  tray                                          Windows: show the icon in the notification area (started by the\n"
    b'                                                service for every signed-in user; "install --no-tray" turns it off)\n'
    b"  version                                       print the version\n"
)
VERSION = b"orvik-agent 0.1.13 windows/amd64\n"
TOKEN = "abcdefghij012345"

# (arguments, exit status, standard output, standard error); None: not checked here.
COMMANDS = [
    ([], 2, b"", USAGE),
    (["-h"], 0, USAGE, b""),
    (["help"], 0, USAGE, b""),
    (["--help"], 0, USAGE, b""),
    (["-help"], 2, b"", USAGE),
    (["Run"], 2, b"", USAGE),
    (["HELP"], 2, b"", USAGE),
    (["version"], 0, VERSION, b""),
    (["-version"], 0, VERSION, b""),
    (["--version"], 0, VERSION, b""),
    (["version", "extra"], 0, VERSION, b""),
    # Argument checks come first on both builds (the rest is tests/test_install.py).
    (["install"], 1, b"", b"orvik-agent: ERROR: --key is missing (public key of the node)\n"),
    (["uninstall", "--force"], 2, b"", b"flag provided but not defined: -force\nUsage of uninstall:\n"),
    (["tray", "x"], 2, b"", b"usage: orvik-agent tray\n"),
]

# run option errors: (arguments, first line of standard error, option list follows).
RUN_ERRORS = [
    (["--port", "0"], b"orvik-agent: invalid port 0", False),
    (["--port", "65536"], b"orvik-agent: invalid port 65536", False),
    (["--port=0", "extra"], b'orvik-agent: unexpected argument "extra"', False),
    (["extra"], b'orvik-agent: unexpected argument "extra"', False),
    # Non-ASCII arguments arrive as UTF-8 (on Windows from the wide command line).
    (["--debug", "\u00e4\u20ac"], 'orvik-agent: unexpected argument "\u00e4\u20ac"'.encode(), False),
    (["--bogus"], b"flag provided but not defined: -bogus", True),
    (["--port", "abc"], b'invalid value "abc" for flag -port: parse error', True),
    (["--connect", "nohost"], b'invalid value "nohost" for flag -connect: expected token@host[:port]', True),
    (["--connect", TOKEN + "@node:0"],
     b'invalid value "' + TOKEN.encode() + b'@node:0" for flag -connect: invalid port "0"', True),
    (["--help"], b"Usage of run:", True),
]

OPTION_LIST_END = b"  -no-tray\n    \tWindows service: no icon in the notification area\n"


def check_run_error(rc, out, err, first, listed):
    assert rc == 2
    assert out == b""
    assert err.split(b"\n")[0] == first
    if listed:
        assert b"Usage of run:\n  -port int\n    \tTCP port (default 6465)\n" in err
        assert err.endswith(OPTION_LIST_END)
    else:
        assert err == first + b"\n"


def make_key(directory):
    """An Ed25519 key made by OpenSSH and the fingerprint OpenSSH prints for it."""
    path = os.path.join(directory, "hostkey")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", path], check=True)
    os.remove(path + ".pub")
    fp = subprocess.run(["ssh-keygen", "-lf", path], check=True, capture_output=True, text=True).stdout.split()[1]
    return path, fp


# ---- the Linux program --------------------------------------------------------------------------

host = pytest.mark.skipif(not os.path.isfile(BIN), reason="host build missing")


def run_host(args, env=None):
    p = subprocess.run([BIN] + args, capture_output=True, timeout=20, env=env)
    return p.returncode, p.stdout, p.stderr


@host
@pytest.mark.parametrize("args,rc,out,err", COMMANDS)
def test_host_commands(args, rc, out, err):
    assert run_host(args) == (rc, out, err)


@host
def test_host_has_no_tray():
    assert run_host(["tray"]) == (1, b"", b"orvik-agent: ERROR: tray is not available in this build\n")


@host
@pytest.mark.parametrize("args,first,listed", RUN_ERRORS)
def test_host_run_option_errors(args, first, listed):
    check_run_error(*run_host(["run"] + args), first, listed)


@host
def test_host_fingerprint(tmp_path):
    key, fp = make_key(str(tmp_path))
    assert run_host(["fingerprint", "--hostkey", key]) == (0, (fp + "\n").encode(), b"")
    assert run_host(["fingerprint", "--dir", str(tmp_path)]) == (0, (fp + "\n").encode(), b"")

    # The default settings directory comes from the known folder, which the
    # test variant takes from ORVIK_PROGRAMDATA; the shipped program has none.
    data = tmp_path / "pd"
    (data / "orvik-agent").mkdir(parents=True)
    shutil.copy(key, data / "orvik-agent" / "hostkey")
    env = {k: v for k, v in os.environ.items() if k != "ProgramData"}
    env["ORVIK_PROGRAMDATA"] = str(data)
    variant = os.path.join(os.path.dirname(BIN), "orvik-agent-keyed")
    p = subprocess.run([variant, "fingerprint"], capture_output=True, timeout=20, env=env)
    assert (p.returncode, p.stdout, p.stderr) == (0, (fp + "\n").encode(), b"")
    rc, out, _ = run_host(["fingerprint"], env=env)
    assert (rc, out) == (1, b"")

    # A missing key is an error and is not created; garbage is an error too.
    missing = tmp_path / "none"
    rc, out, err = run_host(["fingerprint", "--dir", str(missing)])
    assert (rc, out) == (1, b"")
    assert err.startswith(b"orvik-agent: ") and err.endswith(b"\n") and err.count(b"\n") == 1
    assert str(missing).encode() in err
    assert not missing.exists()
    garbage = tmp_path / "garbage"
    garbage.write_bytes(b"not a key\n")
    rc, out, err = run_host(["fingerprint", "--hostkey", str(garbage)])
    assert (rc, out) == (1, b"") and err.startswith(b"orvik-agent: ")


@host
@pytest.mark.parametrize("args,first", [
    (["--bogus"], b"flag provided but not defined: -bogus"),
    (["--dir"], b"flag needs an argument: -dir"),
    (["extra"], b'orvik-agent: unexpected argument "extra"'),
])
def test_host_fingerprint_option_errors(args, first):
    rc, out, err = run_host(["fingerprint"] + args)
    assert (rc, out) == (2, b"")
    assert err.split(b"\n")[0] == first


# ---- the .exe under Wine, all cases in one prefix -----------------------------------------------

class Wine:
    def __init__(self):
        self.prefix = tempfile.mkdtemp(prefix="orv-front-wine.")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", LANG="C.UTF-8")
        # A persistent server started without our pipes: otherwise each run's output pipe stays
        # open until the server that run started exits, seconds later.
        subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        subprocess.run(["wineboot", "--init"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def run(self, args):
        p = subprocess.run(["wine", EXE] + args, capture_output=True, timeout=60, env=self.env)
        return p.returncode, p.stdout, p.stderr

    def close(self):
        end_wine_prefix(self.prefix, self.env)
        shutil.rmtree(self.prefix, ignore_errors=True)


@pytest.fixture(scope="module")
def wine():
    if not os.path.isfile(EXE):
        pytest.skip("Windows build missing")
    w = Wine()
    yield w
    w.close()


def win_path(path):
    return "Z:" + str(path).replace("/", "\\")


def test_exe_commands(wine):
    for args, rc, out, err in COMMANDS:
        assert wine.run(args) == (rc, out, err), args
    # Without a display Wine makes no window: the tray says so and ends with 1.
    rc, out, err = wine.run(["tray"])
    assert (rc, out) == (1, b"") and err.startswith(b"orvik-agent: tray: window: "), err


def test_exe_run_option_errors(wine):
    for args, first, listed in RUN_ERRORS:
        check_run_error(*wine.run(["run"] + args), first, listed)
    # The settings directory default is the Windows one.
    rc, _, err = wine.run(["run", "--help"])
    assert b'settings directory (default "C:\\\\ProgramData\\\\orvik-agent")\n' in err


def test_exe_fingerprint(wine, tmp_path):
    key, fp = make_key(str(tmp_path))
    assert wine.run(["fingerprint", "--hostkey", win_path(key)]) == (0, (fp + "\n").encode(), b"")
    # Default: <ProgramData>\orvik-agent\hostkey inside the prefix.
    rc, out, err = wine.run(["fingerprint"])
    assert (rc, out) == (1, b"")
    assert err.startswith(b"orvik-agent: ") and b"hostkey" in err
    data = os.path.join(wine.prefix, "drive_c", "ProgramData", "orvik-agent")
    os.makedirs(data)
    shutil.copy(key, os.path.join(data, "hostkey"))
    assert wine.run(["fingerprint"]) == (0, (fp + "\n").encode(), b"")
    rc, out, err = wine.run(["fingerprint", "--nope"])
    assert (rc, out) == (2, b"") and err.startswith(b"flag provided but not defined: -nope\n")
