"""Shared pytest fixtures for the integration tests: the build directory, free
ports (for parallel runs too), user keys made with ssh-keygen, programs started and waited for, and
the OpenSSH client command line."""
import os
import random
import re
import socket
import subprocess
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ORVIK_BUILD", os.path.join(ROOT, "build", "host"))

# The OpenSSH client, alone: no config, no agent, no known hosts.
SSH_BASE = ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes",
            "-o", "IdentityAgent=none", "-o", "ConnectTimeout=10", "-o", "LogLevel=ERROR"]


# The OpenSSH 10 client scripts/deps.sh unpacks beside the system's (which is
# 9.2 on Debian 12, without mlkem768x25519-sha256); None when it is not there.
_DEPS = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "orvik-agent", "deps")
SSH10 = os.path.join(_DEPS, "openssh10", "usr", "bin", "ssh")
if not os.access(SSH10, os.X_OK):
    SSH10 = None


def ssh_kex_names(ssh="ssh"):
    """The key exchange methods an OpenSSH client knows (ssh -Q kex)."""
    return subprocess.run([ssh, "-Q", "kex"], capture_output=True, text=True, check=True).stdout.split()


def build_path(name):
    """A program of the build directory (ORVIK_BUILD, default build/host)."""
    return os.path.join(BUILD, name)


def _local_port_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            lo, hi = (int(x) for x in f.read().split())
            return lo, hi
    except (OSError, ValueError):
        return 32768, 60999


_given = set()


def free_port():
    """A loopback port that nothing listens on, chosen at random below the
    range the kernel hands out to clients (so no client connection of a
    parallel test takes it while the program under test starts); random, so
    that parallel workers and parallel runs seldom meet, and never one this
    process gave out before."""
    lo, _ = _local_port_range()
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.randrange(10000, max(lo, 10001))
        if port in _given:
            continue
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _given.add(port)
        return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_log(path, text, timeout=10.0, proc=None):
    """Waits until a whole line of the file holds text (a program's "running"
    record) and returns that line; fails early when proc ends."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(path, "r", errors="replace") as f:
                for line in f.read().splitlines(keepends=True):
                    if text in line and line.endswith("\n"):
                        return line.rstrip("\n")
        except OSError:
            pass
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"program ended with {proc.returncode} before {text!r}")
        time.sleep(0.05)
    raise AssertionError(f"no {text!r} in {path} after {timeout} s")


def wait_for_port(port, host="127.0.0.1", timeout=10.0, proc=None):
    """Waits until something accepts on the port; fails early when proc ends."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"program ended with {proc.returncode} before listening")
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on {host}:{port} after {timeout} s")


class Program:
    """A started program; its standard error goes to a file the test can read."""

    def __init__(self, args, log_path, env=None, cwd=None):
        self.args = args
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self._log, env=env, cwd=cwd)

    def log(self):
        with open(self.log_path, "r", errors="replace") as f:
            return f.read()

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        self._log.close()


# The agent's record once its listening socket is open.
RUNNING = 'msg="orvik-agent: running"'


@pytest.fixture
def start_program(tmp_path):
    """start_program(args, port=None) starts a program, waits until it
    listens on port (when given) and stops it after the test."""
    started = []

    def start(args, port=None, env=None, cwd=None, timeout=30.0, ready=RUNNING):
        """ready: the record the program's log shows once it listens (the
        agent's running record, which must name the port). It is waited for
        instead of probing the port: to the agent a probe is a peer, whose
        failed handshake holds a pre-login slot and counts against 127.0.0.1
        until the agent has seen it close, late on a loaded machine.
        ready=None probes the port (a program without such a record)."""
        p = Program(args, str(tmp_path / f"prog{len(started)}.log"), env=env, cwd=cwd)
        started.append(p)
        if port is None:
            return p
        if ready is None:
            wait_for_port(port, timeout=timeout, proc=p.proc)
            return p
        line = wait_for_log(p.log_path, ready, timeout=timeout, proc=p.proc)
        # Another program on the port would answer for this one.
        assert re.search(rf" addr=\S*:{port} ", line), line
        return p

    yield start
    for p in started:
        p.stop()


def make_key(directory, kind="ed25519", bits=None, comment=None, name=None):
    """Makes a key pair with ssh-keygen in directory; returns the private key
    path (the public key beside it with ".pub"). Kinds: ed25519, ecdsa, rsa."""
    path = os.path.join(str(directory), name or f"key_{kind}{bits or ''}")
    cmd = ["ssh-keygen", "-q", "-t", kind, "-N", "", "-f", path, "-C", comment or os.path.basename(path)]
    if bits:
        cmd += ["-b", str(bits)]
    subprocess.run(cmd, check=True)
    return path


@pytest.fixture
def keygen(tmp_path):
    """keygen(kind, bits=None, comment=None) -> private key path in tmp_path."""
    made = {"n": 0}

    def make(kind="ed25519", bits=None, comment=None):
        made["n"] += 1
        return make_key(tmp_path, kind, bits, comment, name=f"key{made['n']}_{kind}{bits or ''}")

    return make


def fingerprint(pub_path):
    """The SHA256 fingerprint ssh-keygen gives a public key file."""
    out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", pub_path], check=True,
                         capture_output=True, text=True).stdout
    return out.split()[1]


def run_ssh(port, key, command, *opts, user="node", timeout=60, input=None, ssh="ssh"):
    """Runs the OpenSSH client (ssh: which one) against 127.0.0.1:port; returns
    the CompletedProcess (bytes output). opts come first, so they win over the
    defaults (ssh takes the first value of an option)."""
    args = [ssh] + list(opts) + SSH_BASE[1:] + ["-p", str(port)]
    if key:
        args += ["-i", key]
    args += [f"{user}@127.0.0.1", command]
    return subprocess.run(args, capture_output=True, timeout=timeout, input=input)


def paramiko_exec(t, command, timeout=30):
    """One command on a new session of the paramiko transport t: its exit
    status and standard output."""
    ch = t.open_session(timeout=timeout)
    ch.settimeout(timeout)
    ch.exec_command(command)
    out = b""
    while True:
        b = ch.recv(65536)
        if not b:
            break
        out += b
    status = ch.recv_exit_status()
    ch.close()
    return status, out


def prefix_processes(prefix):
    """The processes of a Wine prefix: every Wine process (wineserver,
    services, the programs) carries WINEPREFIX in its environment."""
    want = b"WINEPREFIX=" + os.fsencode(str(prefix))
    pids = []
    for d in os.listdir("/proc"):
        if not d.isdigit() or int(d) == os.getpid():
            continue
        try:
            with open(f"/proc/{d}/environ", "rb") as f:
                if want in f.read().split(b"\0"):
                    pids.append(int(d))
        except OSError:
            pass
    return pids


def process_names(prefix):
    """The names of a Wine prefix's processes, sorted."""
    names = []
    for pid in prefix_processes(prefix):
        try:
            with open(f"/proc/{pid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return sorted(names)


def wait_for_session(prefix, program, timeout=120):
    """Waits until the first program of a Wine session (the one that keeps
    it up) runs and the session's own processes have settled, before the
    next Wine program starts: two programs that start a session at once may
    each start a service manager, and the two then answer for different
    service lists."""
    end = time.monotonic() + timeout
    last, since = None, time.monotonic()
    while True:
        names = process_names(prefix)
        if names != last:
            last, since = names, time.monotonic()
        elif program in names and "services.exe" in names and time.monotonic() - since >= 1.5:
            return names
        if time.monotonic() > end:
            raise AssertionError(f"the Wine session of {prefix} did not settle: {names}")
        time.sleep(0.1)


def end_wine_prefix(prefix, env=None):
    """Ends every process of a Wine prefix, whatever the test left behind:
    its wineserver first (whose clients then end), then whatever still names
    the prefix, by signal. A fixture that made a prefix calls this before it
    deletes it, so nothing of it runs on without its files."""
    env = dict(env or os.environ, WINEPREFIX=str(prefix))
    try:
        subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=30)
    except subprocess.TimeoutExpired:
        pass
    end = time.monotonic() + 15
    while True:
        pids = prefix_processes(prefix)
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        if time.monotonic() > end:
            raise AssertionError(f"processes of the Wine prefix {prefix} survive: {pids}")
        time.sleep(0.1)
