"""The SSH server library end to end: the OpenSSH client and paramiko log in
to tests/ssh_testserver (our transport, user authentication and connection
layer) and run commands; faulty clients end only their own connection."""
import hashlib
import logging
import os
import re
import socket
import struct
import subprocess
import threading
import time

import paramiko
import pytest

from conftest import (SSH10, SSH_BASE, build_path, fingerprint, free_port, make_key, run_ssh, ssh_kex_names,
                      wait_for_port)

SERVER = build_path("ssh_testserver")
TEXT = "hello from orvik"

pytestmark = pytest.mark.skipif(not os.path.isfile(SERVER), reason="ssh_testserver not built")

USER_KEYS = [("ed25519", None), ("ecdsa", 256), ("ecdsa", 384), ("ecdsa", 521), ("rsa", 2048),
             ("rsa", 4096)]
KEX = ["mlkem768x25519-sha256", "sntrup761x25519-sha512", "sntrup761x25519-sha512@openssh.com",
       "curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
       "ecdh-sha2-nistp521", "diffie-hellman-group16-sha512", "diffie-hellman-group14-sha256"]
AEAD = ["chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com"]
MACS = ["hmac-sha2-256", "hmac-sha2-512", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com"]
CIPHER_MAC = [(c, None) for c in AEAD] + [(c, m) for c in ("aes256-ctr", "aes128-ctr") for m in MACS]


class Server:
    def __init__(self, directory, authorized, *extra):
        self.port = free_port()
        self.log_path = os.path.join(directory, f"server{self.port}.log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([SERVER, "--port", str(self.port), "--authorized", authorized,
                                      "--text", TEXT, *extra], stdout=subprocess.DEVNULL, stderr=self._log)
        wait_for_port(self.port, proc=self.proc)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_log(self, pattern, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            m = re.search(pattern, self.log())
            if m:
                return m
            time.sleep(0.05)
        raise AssertionError(f"{pattern!r} not in server log:\n{self.log()}")

    def stop(self):
        assert self.proc.poll() is None, "server died:\n" + self.log()
        self.proc.terminate()
        self.proc.wait(timeout=5)
        self._log.close()


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("keys")
    made = {f"{k}{b or ''}": make_key(d, k, b) for k, b in USER_KEYS}
    made["stranger"] = make_key(d, "ed25519", name="stranger")
    auth = os.path.join(str(d), "authorized")
    with open(auth, "w") as f:
        for name, path in made.items():
            if name != "stranger":
                f.write(open(path + ".pub").read())
    made["authorized"] = auth
    made["dir"] = str(d)
    return made


@pytest.fixture(scope="module")
def server(keys):
    s = Server(keys["dir"], keys["authorized"])
    yield s
    s.stop()


def assert_serving(server, keys):
    """A good login after whatever came before: the server still serves."""
    r = run_ssh(server.port, keys["ed25519"], "hello")
    assert r.returncode == 0 and r.stdout == (TEXT + "\n").encode(), r
    assert server.proc.poll() is None


# --- OpenSSH client ---

@pytest.mark.parametrize("kind,bits", USER_KEYS, ids=[f"{k}{b or ''}" for k, b in USER_KEYS])
def test_openssh_login_with_each_key_type(server, keys, kind, bits):
    key = keys[f"{kind}{bits or ''}"]
    r = run_ssh(server.port, key, "whoami")
    assert r.returncode == 0, r.stderr
    # The identity is the key that signed.
    assert r.stdout.decode().split()[0] == fingerprint(key + ".pub")
    r = run_ssh(server.port, key, "hello")
    assert (r.returncode, r.stdout) == (0, (TEXT + "\n").encode())


@pytest.mark.parametrize("kex", KEX)
def test_openssh_each_kex(server, keys, kex):
    # Debian 12's client lacks the newest methods: the OpenSSH 10 one has them.
    ssh = "ssh" if kex in ssh_kex_names() else SSH10
    if ssh is None:
        pytest.skip(f"no OpenSSH client with {kex} (scripts/deps.sh unpacks one)")
    r = run_ssh(server.port, keys["ed25519"], "hello", "-o", f"KexAlgorithms={kex}", ssh=ssh)
    assert (r.returncode, r.stdout) == (0, (TEXT + "\n").encode()), r.stderr
    assert f"kex={kex} " in server.wait_log(rf"login remote=\S+ fp=\S+ kex={re.escape(kex)} .*").group(0)


@pytest.mark.parametrize("cipher,mac", CIPHER_MAC, ids=[f"{c}+{m}" if m else c for c, m in CIPHER_MAC])
def test_openssh_each_cipher_and_mac(server, keys, cipher, mac):
    opts = ["-o", f"Ciphers={cipher}"] + (["-o", f"MACs={mac}"] if mac else [])
    data = os.urandom(300_000)
    r = run_ssh(server.port, keys["ed25519"], "cat", *opts, input=data)
    assert r.returncode == 0, r.stderr
    assert r.stdout == data
    server.wait_log(rf"cipher={re.escape(cipher)} mac={re.escape(mac or '')} ")


@pytest.mark.parametrize("alg", ["rsa-sha2-256", "rsa-sha2-512"])
def test_openssh_rsa_sha2_signatures(server, keys, alg):
    r = run_ssh(server.port, keys["rsa2048"], "hello", "-o", f"PubkeyAcceptedAlgorithms={alg}")
    assert (r.returncode, r.stdout) == (0, (TEXT + "\n").encode()), r.stderr


def test_openssh_rsa_sha1_refused(server, keys):
    r = run_ssh(server.port, keys["rsa2048"], "hello", "-o", "PubkeyAcceptedAlgorithms=ssh-rsa")
    assert r.returncode == 255
    assert b"Permission denied (publickey)" in r.stderr
    assert_serving(server, keys)


def test_openssh_verbose_shows_strict_kex_and_server_sig_algs(server, keys):
    r = run_ssh(server.port, keys["ed25519"], "hello", "-vvv")
    log = r.stderr.decode()
    assert r.returncode == 0, log
    assert "will use strict KEX ordering" in log
    m = re.search(r"server-sig-algs=<([^>]*)>", log)
    assert m, log
    assert m.group(1).split(",") == [
        "ssh-ed25519", "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com",
        "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "rsa-sha2-256", "rsa-sha2-512"]


def kex_count_after(server, port_marker):
    return int(server.wait_log(rf"disconnected remote=127\.0\.0\.1:{port_marker} kex_count=(\d+)").group(1))


@pytest.mark.parametrize("side", ["client", "server"])
def test_transfer_survives_many_rekeys(keys, side):
    extra = ["--rekey-bytes", "65536"] if side == "server" else []
    s = Server(keys["dir"], keys["authorized"], *extra)
    try:
        # A client may start a burst of 60 exchanges, then one a second. The
        # client rekeys after 32K in either direction; cat echoes, so 768K
        # make 24 exchanges when both directions move together and 48 when
        # they do not (a loaded machine), both inside the burst. Our side's
        # exchanges are started at 64K but data keeps coming in while each
        # runs (up to a channel window), so on two cores one key carries
        # about 350K: 16M keep the count well above 20 there too.
        data = os.urandom(16 * 1024 * 1024 if side == "server" else 768 * 1024)
        opts = ["-o", "RekeyLimit=32K"] if side == "client" else []
        r = run_ssh(s.port, keys["ed25519"], "cat", *opts, input=data, timeout=120)
        assert r.returncode == 0, r.stderr
        assert hashlib.sha256(r.stdout).digest() == hashlib.sha256(data).digest()
        count = int(s.wait_log(r"kex_count=(\d+)").group(1))
        assert count >= 20, count
    finally:
        s.stop()


def test_openssh_stderr_and_exit_status(server, keys):
    r = run_ssh(server.port, keys["ed25519"], "exit 7")
    assert (r.returncode, r.stdout, r.stderr) == (7, b"", b"failing\n")


def test_server_keepalive_answered_by_openssh(server, keys):
    # OpenSSH answers keepalive@openssh.com with failure: still a reply.
    r = run_ssh(server.port, keys["ed25519"], "ping")
    assert (r.returncode, r.stdout) == (0, b"alive ok=0\n"), r.stderr


def test_openssh_global_requests_answered(server, keys):
    # The client's keepalives (want-reply) are answered, so it stays; with
    # no answer it would give up after about two seconds. "discard" sends
    # nothing back, so the answers are all the client hears.
    proc = subprocess.Popen(["ssh", "-o", "ServerAliveInterval=1", "-o", "ServerAliveCountMax=1"] + SSH_BASE[1:] +
                            ["-p", str(server.port), "-i", keys["ed25519"], "node@127.0.0.1", "discard"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for _ in range(4):
        proc.stdin.write(b"tick\n")
        proc.stdin.flush()
        time.sleep(1)
    out, err = proc.communicate(timeout=20)
    assert (proc.returncode, out) == (0, b""), err
    # A refused remote forward (tcpip-forward) is the client's warning only.
    r = run_ssh(server.port, keys["ed25519"], "hello", "-R", "0:127.0.0.1:9", "-o", "LogLevel=INFO")
    assert (r.returncode, r.stdout) == (0, (TEXT + "\n").encode()), r.stderr
    assert b"remote port forwarding failed" in r.stderr


# --- paramiko ---

def paramiko_transport(port, key_path):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    t = paramiko.Transport(sock)
    t.start_client(timeout=10)
    key = paramiko.Ed25519Key.from_private_key_file(key_path)
    t.auth_publickey("node", key)
    assert t.is_authenticated()
    return t


def run_exec(t, command, stdin=b"", **open_args):
    ch = t.open_session(**open_args)
    ch.settimeout(20)
    ch.exec_command(command)

    def feed():
        if stdin:
            ch.sendall(stdin)
        ch.shutdown_write()

    # Feed on the side: an echo cannot be read back after all input is sent.
    feeder = threading.Thread(target=feed)
    feeder.start()
    out = bytearray()
    while True:
        b = ch.recv(65536)
        if not b:
            break
        out += b
    feeder.join(20)
    err = ch.makefile_stderr().read()
    status = ch.recv_exit_status()
    ch.close()
    return bytes(out), err, status


@pytest.fixture
def ptransport(server, keys):
    t = paramiko_transport(server.port, keys["ed25519"])
    yield t
    t.close()


def test_paramiko_login_and_exec(ptransport):
    assert run_exec(ptransport, "hello") == ((TEXT + "\n").encode(), b"", 0)
    assert run_exec(ptransport, "exit 2") == (b"", b"failing\n", 2)


def test_paramiko_refused_requests(ptransport):
    # paramiko closes its side of a channel whose request failed; the
    # connection goes on.
    for refused in (lambda ch: ch.get_pty(), lambda ch: ch.invoke_shell(),
                    lambda ch: ch.invoke_subsystem("sftp")):
        ch = ptransport.open_session()
        ch.settimeout(10)
        with pytest.raises(paramiko.SSHException):
            refused(ch)
    assert run_exec(ptransport, "hello")[2] == 0


def test_requests_without_reply_then_exec(server, keys, ptransport):
    # OpenSSH: an env request (no reply wanted) before the exec.
    r = run_ssh(server.port, keys["ed25519"], "hello", "-o", "SetEnv=FOO=bar")
    assert (r.returncode, r.stdout) == (0, (TEXT + "\n").encode()), r.stderr
    # paramiko: pty-req and shell without reply wanted, then exec on the same channel.
    ch = ptransport.open_session()
    ch.settimeout(10)
    for req in ("pty-req", "shell"):
        m = paramiko.message.Message()
        m.add_byte(paramiko.common.cMSG_CHANNEL_REQUEST)
        m.add_int(ch.remote_chanid)
        m.add_string(req)
        m.add_boolean(False)
        if req == "pty-req":
            m.add_string("xterm")
            for v in (80, 24, 0, 0):
                m.add_int(v)
            m.add_string(b"")
        ptransport._send_user_message(m)
    ch.exec_command("hello")
    assert ch.makefile().read() == (TEXT + "\n").encode()
    assert ch.recv_exit_status() == 0


def test_openssh_forced_tty_refused(server, keys):
    # The client treats a refused pty-req as fatal when -tt forces one.
    r = run_ssh(server.port, keys["ed25519"], "hello", "-tt", "-o", "LogLevel=INFO")
    assert b"PTY allocation request failed" in r.stderr
    assert_serving(server, keys)


def test_paramiko_small_peer_window_and_packet(ptransport):
    # We may never send more than the client's window or its largest packet.
    out, _, status = run_exec(ptransport, "big 1000000", window_size=4096, max_packet_size=1024)
    assert status == 0
    assert out == b"b" * 1000000


def test_paramiko_upload_beyond_our_window(ptransport):
    data = os.urandom(5 * 1024 * 1024)  # more than the window we grant: needs our WINDOW_ADJUSTs
    out, _, status = run_exec(ptransport, "cat", stdin=data)
    assert status == 0
    assert hashlib.sha256(out).digest() == hashlib.sha256(data).digest()


def test_paramiko_many_sessions_on_one_connection(ptransport):
    # Sequential sessions reuse ids only after both CLOSEs; four run at once.
    for _ in range(10):
        assert run_exec(ptransport, "hello")[2] == 0
    results = [None] * 4

    def one(i):
        payload = bytes([i]) * 200_000
        results[i] = run_exec(ptransport, "cat", stdin=payload)[0] == payload

    threads = [threading.Thread(target=one, args=(i,)) for i in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    assert results == [True] * 4


def test_paramiko_other_channel_types_refused(ptransport, caplog):
    # Another module may have quietened paramiko's logger; take it back here.
    with caplog.at_level(logging.DEBUG, logger="paramiko"), pytest.raises(paramiko.ChannelException) as e:
        ptransport.open_channel("direct-tcpip", ("127.0.0.1", 22), ("127.0.0.1", 1000))
    assert e.value.code == 3
    # paramiko keeps our text only in its log record.
    assert "only session channels" in caplog.text


def test_paramiko_global_request_refused_connection_lives(ptransport):
    assert ptransport.global_request("tcpip-forward", (b"", 0), wait=True) is None
    assert run_exec(ptransport, "ping") == (b"alive ok=0\n", b"", 0)


# --- logins that fail, and faulty clients ---

def test_wrong_key_and_no_key_refused(server, keys):
    r = run_ssh(server.port, keys["stranger"], "hello")
    assert r.returncode == 255 and b"Permission denied (publickey)" in r.stderr
    r = run_ssh(server.port, None, "hello", "-o", "PubkeyAuthentication=no")
    assert r.returncode == 255 and b"Permission denied (publickey)" in r.stderr
    server.wait_log(r"handshake failed .* auth=1")
    assert_serving(server, keys)


def test_too_many_authentication_failures(server, keys, tmp_path):
    wrong = [make_key(tmp_path, "ed25519", name=f"w{i}") for i in range(7)]
    opts = ["-o", "LogLevel=INFO"]
    for w in wrong:
        opts += ["-i", w]
    r = run_ssh(server.port, keys["ed25519"], "hello", *opts)
    # Six refused keys end the connection before the seventh (and the good one).
    assert r.returncode == 255
    assert b"too many authentication failures" in r.stderr, r.stderr
    assert_serving(server, keys)


def raw_exchange(port, payload, read_version=True):
    """Sends bytes after (optionally) reading the server's version line; returns
    everything the server sent until it closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        got = b""
        if read_version:
            while b"\r\n" not in got:
                chunk = s.recv(4096)
                assert chunk, "closed before its version line"
                got += chunk
        s.sendall(payload)
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
        return got


@pytest.mark.parametrize("name,payload", [
    ("garbage version line", b"GARBAGE\r\n"),
    ("version line too long", b"SSH-2.0-" + b"x" * 400 + b"\r\n"),
    ("oversized packet length", b"SSH-2.0-raw\r\n" + struct.pack(">I", 0x7FFFFFF0) + b"\x00" * 64),
    ("zero packet length", b"SSH-2.0-raw\r\n" + struct.pack(">I", 0) + b"\x00" * 64),
])
def test_faulty_client_ends_only_its_connection(server, keys, name, payload):
    got = raw_exchange(server.port, payload)
    assert got.startswith(b"SSH-2.0-orvik-agent\r\n")
    assert_serving(server, keys)


def test_nothing_in_common(server, keys):
    r = run_ssh(server.port, keys["ed25519"], "hello", "-o", "Ciphers=3des-cbc", "-o", "LogLevel=INFO")
    assert r.returncode == 255
    assert b"no matching cipher" in r.stderr
    r = run_ssh(server.port, keys["ed25519"], "hello", "-o", "KexAlgorithms=diffie-hellman-group14-sha1",
                "-o", "LogLevel=INFO")
    assert r.returncode == 255
    assert_serving(server, keys)


class FlipProxy:
    """Forwards one connection; flips the last byte of the first client chunk
    that ends after `after` bytes, which lands in an encrypted packet's tag."""

    def __init__(self, target, after):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.port = self.listener.getsockname()[1]
        self.target, self.after = target, after
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        c, _ = self.listener.accept()
        s = socket.create_connection(("127.0.0.1", self.target))
        seen = {"n": 0, "flipped": False}

        def pump(src, dst, flip):
            try:
                while True:
                    b = src.recv(65536)
                    if not b:
                        break
                    if flip and not seen["flipped"]:
                        seen["n"] += len(b)
                        if seen["n"] > self.after:
                            b = b[:-1] + bytes([b[-1] ^ 0x01])
                            seen["flipped"] = True
                    dst.sendall(b)
            except OSError:
                pass
            for x in (src, dst):
                try:
                    x.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(s, c, False), daemon=True).start()
        pump(c, s, True)


@pytest.mark.parametrize("cipher", ["chacha20-poly1305@openssh.com", "aes128-gcm@openssh.com", "aes128-ctr"])
def test_bad_mac_ends_the_connection(server, keys, cipher):
    before = server.log().count("message authentication code")
    proxy = FlipProxy(server.port, after=4000)
    data = os.urandom(200_000)
    r = run_ssh(proxy.port, keys["ed25519"], "cat", "-o", f"Ciphers={cipher}", "-o", "MACs=hmac-sha2-256",
                "-o", "LogLevel=INFO", input=data, timeout=30)
    assert r.returncode == 255
    assert r.stdout != data
    # The server found the fault. (Its DISCONNECT may not reach a client that
    # is still sending: closing a socket with unread input resets it.)
    server.wait_log("message authentication code" + "(.|\n)*message authentication code" * before)
    assert_serving(server, keys)


def test_login_deadline_bounds_handshake_and_login(keys):
    s = Server(keys["dir"], keys["authorized"], "--login-timeout", "500")
    try:
        # Silent after the version line, and logged in never: both are closed.
        with socket.create_connection(("127.0.0.1", s.port), timeout=10) as raw:
            raw.sendall(b"SSH-2.0-slow\r\n")
            t0 = time.monotonic()
            while raw.recv(65536):
                pass
            assert time.monotonic() - t0 < 5
        sock = socket.create_connection(("127.0.0.1", s.port), timeout=10)
        t = paramiko.Transport(sock)
        t.start_client(timeout=10)
        t0 = time.monotonic()
        while t.is_active() and time.monotonic() - t0 < 5:
            time.sleep(0.05)
        assert not t.is_active()
        t.close()
        assert s.log().count("context deadline exceeded") == 2, s.log()
        r = run_ssh(s.port, keys["ed25519"], "hello")
        assert r.returncode == 0, r.stderr
    finally:
        s.stop()
