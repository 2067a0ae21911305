"""The SSH transport against real clients: paramiko and the OpenSSH client
talk to tests/transport_peer.cpp, a bare server over our transport; raw
sockets check how faults of a client end the connection."""
import os
import random
import socket
import struct
import subprocess
import threading
import time

import paramiko
import pytest

from conftest import SSH10, ssh_kex_names

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ORVIK_BUILD", os.path.join(ROOT, "build", "host"))
PEER = os.path.join(BUILD, "transport_peer")

pytestmark = pytest.mark.skipif(not os.path.isfile(PEER), reason="transport_peer not built")

ALL_KEX = ["mlkem768x25519-sha256", "sntrup761x25519-sha512", "sntrup761x25519-sha512@openssh.com",
           "curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
           "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group16-sha512",
           "diffie-hellman-group14-sha256"]
ALL_CIPHERS = ["chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com",
               "aes256-ctr", "aes128-ctr"]
ALL_MACS = ["hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256",
            "hmac-sha2-512"]


class Peer:
    def __init__(self, *args):
        self.proc = subprocess.Popen([PEER, *args], stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split()
        assert first[:1] == ["listening"], first
        self.port = int(first[1])
        self.lines = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for ln in self.proc.stdout:
            with self.cond:
                self.lines.append(ln.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # end of output
            self.cond.notify_all()

    def expect(self, prefix, timeout=20):
        """Waits until the peer prints a line starting with prefix."""
        with self.cond:
            ok = self.cond.wait_for(
                lambda: any(ln is None or ln.startswith(prefix) for ln in self.lines), timeout)
            found = [ln for ln in self.lines if ln is not None and ln.startswith(prefix)]
        assert ok and found, f"no line {prefix!r} in:\n" + "\n".join(ln for ln in self.lines if ln)
        return found[0]

    def output(self, timeout=20):
        """Everything the peer said, once it has ended."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("peer did not end")
        self.reader.join(5)
        with self.cond:
            return "\n".join(ln for ln in self.lines if ln is not None)

    def line(self, prefix):
        self.output()
        return self.expect(prefix, timeout=0)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def peer():
    started = []

    def start(*args):
        p = Peer(*args)
        started.append(p)
        return p

    yield start
    for p in started:
        p.kill()


def fields(line):
    return dict(kv.split("=", 1) for kv in line.split() if "=" in kv)


class FlipSocket:
    """A socket whose next send, once armed, arrives with its last byte changed."""

    def __init__(self, sock):
        self.sock = sock
        self.armed = False

    def send(self, data):
        if self.armed:
            self.armed = False
            data = bytes(data[:-1]) + bytes([data[-1] ^ 0x01])
        return self.sock.send(data)

    def __getattr__(self, name):
        return getattr(self.sock, name)


def paramiko_client(port, kex=None, cipher=None, mac=None, wrap=None):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    if wrap:
        sock = wrap(sock)
    t = paramiko.Transport(sock)
    opts = t.get_security_options()
    if kex:
        opts.kex = [kex]
    if cipher:
        opts.ciphers = [cipher]
    if mac:
        opts.digests = [mac]
    t.start_client(timeout=10)
    return t


def kex_count(t):
    """The server's key exchange count, via a global request it answers."""
    m = t.global_request("count@test", wait=True)
    assert m is not None, "no reply"
    return m.get_int()


# --- paramiko ------------------------------------------------------------

PARAMIKO_SUITES = (
    [(k, "aes256-ctr", "hmac-sha2-256") for k in
     ["curve25519-sha256@libssh.org", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
      "ecdh-sha2-nistp521", "diffie-hellman-group16-sha512", "diffie-hellman-group14-sha256"]]
    + [("ecdh-sha2-nistp256", c, m) for c in ["aes128-ctr", "aes256-ctr"] for m in ALL_MACS])


@pytest.mark.parametrize("kex,cipher,mac", PARAMIKO_SUITES)
def test_paramiko_handshake(peer, kex, cipher, mac):
    p = peer()
    t = paramiko_client(p.port, kex, cipher, mac)
    try:
        assert t.host_key.get_name() == "ssh-ed25519"
        assert kex_count(t) == 1
        # A service request is answered once the keys are in place.
        t._send_message(paramiko.Message(b"\x05" + struct.pack(">I", 12) + b"ssh-userauth"))
        assert kex_count(t) == 1
    finally:
        t.close()
    got = fields(p.line("handshake ok"))
    assert got["kex"] == kex
    assert got["cipher_in"] == got["cipher_out"] == cipher
    assert got["mac_in"] == got["mac_out"] == mac
    # This paramiko knows no strict key exchange; it asks for ext-info.
    assert got["strict"] == "0"
    assert got["extinfo"] == "1"
    p.line("service ssh-userauth")
    assert "kexcount=1" in p.line("closed")


def test_paramiko_receives_server_sig_algs(peer):
    p = peer()
    t = paramiko_client(p.port)
    try:
        kex_count(t)
        algs = t.server_extensions.get("server-sig-algs", b"")
        algs = algs.decode() if isinstance(algs, bytes) else algs
        assert "ssh-ed25519" in algs.split(",")
        assert "ssh-rsa" not in algs.split(",")
    finally:
        t.close()


def test_paramiko_rekey_started_by_client(peer):
    p = peer()
    t = paramiko_client(p.port, "curve25519-sha256@libssh.org", "aes128-ctr",
                        "hmac-sha2-256-etm@openssh.com")
    try:
        assert kex_count(t) == 1
        t.renegotiate_keys()
        assert kex_count(t) == 2
        t.renegotiate_keys()
        assert kex_count(t) == 3
    finally:
        t.close()
    assert "kexcount=3" in p.line("closed")


def test_paramiko_rekey_started_by_server_after_byte_limit(peer):
    p = peer("--rekey-bytes", "2000")
    t = paramiko_client(p.port, "ecdh-sha2-nistp256", "aes256-ctr", "hmac-sha2-512")
    try:
        # Requests with want-reply, without waiting for the reply: this paramiko
        # signals a finished rekey and a global reply with the same event, so
        # waiting could return a stale reply while the server renews the keys.
        # One at a time, each seen by the peer before the next.
        for i in range(20):
            m = paramiko.Message()
            m.add_byte(bytes([80]))
            m.add_string(f"count{i}@test")
            m.add_boolean(True)
            m.add_string("x" * 500)
            t._send_user_message(m)
            p.expect(f"global count{i}@test")
        assert t.is_active()
        last = fields(p.expect("global count19@test"))
    finally:
        t.close()
    got = [ln.split()[1] for ln in p.output().splitlines() if ln.startswith("global ")]
    # Every request arrived, in order, and the keys were renewed several times.
    assert got == [f"count{i}@test" for i in range(20)]
    assert int(last["kexcount"]) >= 3


def test_bad_mac_ends_the_connection(peer):
    p = peer()
    flip = {}

    def wrap(sock):
        flip["s"] = FlipSocket(sock)
        return flip["s"]

    t = paramiko_client(p.port, "curve25519-sha256@libssh.org", "aes256-ctr", "hmac-sha2-256", wrap=wrap)
    try:
        assert kex_count(t) == 1
        flip["s"].armed = True
        t.global_request("count@test", wait=False)
        t.join(10)  # paramiko's thread ends when the server hangs up
        assert not t.is_active()
    finally:
        t.close()
    closed = p.line("closed")
    assert "message authentication code incorrect" in closed


# --- OpenSSH client -------------------------------------------------------

SYSTEM_KEX = ssh_kex_names()


def run_ssh(port, kex, cipher, mac=None, extra=()):
    # Debian 12's client lacks the newest methods: the OpenSSH 10 one has them.
    ssh = "ssh" if kex in SYSTEM_KEX else SSH10
    if ssh is None:
        pytest.skip(f"no OpenSSH client with {kex} (scripts/deps.sh unpacks one)")
    cmd = [ssh, "-vvv", "-F", "/dev/null", "-o", "BatchMode=yes",
           "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
           "-o", "GlobalKnownHostsFile=/dev/null", "-o", "PubkeyAuthentication=no",
           "-o", "PasswordAuthentication=no", "-o", "KbdInteractiveAuthentication=no",
           "-o", "ConnectTimeout=10", "-o", f"KexAlgorithms={kex}", "-o", f"Ciphers={cipher}",
           "-p", str(port)]
    if mac:
        cmd += ["-o", f"MACs={mac}"]
    cmd += [*extra, "probe@127.0.0.1", "true"]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    return r.stderr


OPENSSH_SUITES = (
    [(k, "chacha20-poly1305@openssh.com", None) for k in ALL_KEX]
    + [("curve25519-sha256", c, None) for c in ALL_CIPHERS[1:]]
    + [("curve25519-sha256", c, m) for c in ["aes128-ctr", "aes256-ctr"] for m in ALL_MACS])


@pytest.mark.parametrize("kex,cipher,mac", OPENSSH_SUITES)
def test_openssh_handshake(peer, kex, cipher, mac):
    p = peer()
    log = run_ssh(p.port, kex, cipher, mac)
    aead = "gcm" in cipher or "poly1305" in cipher
    # Without -o MACs, OpenSSH's first choice we have is the SHA-256 etm MAC.
    shown_mac = mac or ("<implicit>" if aead else "hmac-sha2-256-etm@openssh.com")
    assert f"kex: algorithm: {kex}" in log, log
    assert f"kex: server->client cipher: {cipher} MAC: {shown_mac}" in log, log
    assert f"kex: client->server cipher: {cipher} MAC: {shown_mac}" in log, log
    assert "SSH2_MSG_SERVICE_ACCEPT received" in log, log
    assert "server-sig-algs=<ssh-ed25519," in log, log
    got = fields(p.line("handshake ok"))
    assert got["kex"] == kex
    assert got["strict"] == "1"
    assert got["extinfo"] == "1"
    assert got["client"].startswith("SSH-2.0-OpenSSH")
    p.line("service ssh-userauth")


@pytest.mark.parametrize("keytype,bits,alg", [
    ("ed25519", None, "ssh-ed25519"),
    ("rsa", "2048", "rsa-sha2-512"),
    ("rsa", "2048", "rsa-sha2-256"),
    ("ecdsa", "256", "ecdsa-sha2-nistp256"),
    ("ecdsa", "384", "ecdsa-sha2-nistp384"),
    ("ecdsa", "521", "ecdsa-sha2-nistp521"),
])
def test_openssh_accepts_every_host_key_type(peer, tmp_path, keytype, bits, alg):
    key = tmp_path / "host"
    cmd = ["ssh-keygen", "-q", "-t", keytype, "-N", "", "-f", str(key)]
    if bits:
        cmd += ["-b", bits]
    subprocess.run(cmd, check=True)
    p = peer("--hostkey", str(key))
    log = run_ssh(p.port, "curve25519-sha256", "aes128-gcm@openssh.com",
                  extra=["-o", f"HostKeyAlgorithms={alg}"])
    assert f"kex: host key algorithm: {alg}" in log, log
    fp = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", str(key) + ".pub"],
                        check=True, capture_output=True, text=True).stdout.split()[1]
    assert f"Server host key: {'ssh-rsa' if keytype == 'rsa' else alg} {fp}" in log, log
    # The signature over the exchange hash held, or no service request would follow.
    assert "SSH2_MSG_SERVICE_ACCEPT received" in log, log
    assert fields(p.line("handshake ok"))["hostkey"] == alg


# --- raw clients: faults before the keys are in place ---------------------

class Raw:
    def __init__(self, port, version=b"SSH-2.0-raw_test\r\n"):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        if version is not None:
            self.s.sendall(version)

    def recv_until_closed(self):
        data = self.buf
        while True:
            try:
                chunk = self.s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            data += chunk
        return data

    def server_version(self):
        while b"\r\n" not in self.buf:
            chunk = self.s.recv(4096)
            assert chunk, "closed before version"
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def read_packet(self):
        """The next unencrypted packet's payload, None at end of stream."""
        while len(self.buf) < 4:
            chunk = self.s.recv(4096)
            if not chunk:
                return None
            self.buf += chunk
        n = struct.unpack(">I", self.buf[:4])[0]
        while len(self.buf) < 4 + n:
            chunk = self.s.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        pkt, self.buf = self.buf[4:4 + n], self.buf[4 + n:]
        return pkt[1:len(pkt) - pkt[0]]

    def send_packet(self, payload):
        pad = 8 - (5 + len(payload)) % 8
        if pad < 4:
            pad += 8
        body = bytes([pad]) + payload + b"\0" * pad
        self.s.sendall(struct.pack(">I", len(body)) + body)


def sshstr(b):
    if isinstance(b, str):
        b = b.encode()
    return struct.pack(">I", len(b)) + b


def kexinit(kex="curve25519-sha256", hostkey="ssh-ed25519", cipher="aes128-ctr", mac="hmac-sha2-256"):
    lists = [kex, hostkey, cipher, cipher, mac, mac, "none", "none", "", ""]
    return b"\x14" + b"\x11" * 16 + b"".join(sshstr(x) for x in lists) + b"\x00" + b"\0\0\0\0"


def disconnect_of(raw):
    """Reads packets up to the server's DISCONNECT; (reason, text)."""
    while True:
        p = raw.read_packet()
        assert p is not None, "closed without DISCONNECT"
        if p[0] == 1:
            reason = struct.unpack(">I", p[1:5])[0]
            n = struct.unpack(">I", p[5:9])[0]
            return reason, p[9:9 + n].decode()


@pytest.mark.parametrize("line,want", [
    (b"HELLO\r\n", "not an SSH-2 version line"),
    (b"SSH-1.5-old\r\n", "not an SSH-2 version line"),
    (b"SSH-2.0-" + b"a" * 300 + b"\r\n", "version line too long"),
    (b"SSH-2.0-bad\x01char\r\n", "control character"),
])
def test_bad_version_line_is_refused(peer, line, want):
    p = peer()
    raw = Raw(p.port, version=line)
    assert raw.server_version() == b"SSH-2.0-orvik-agent"
    rest = raw.recv_until_closed()
    assert rest == b"", "nothing but our version before the client's"
    assert want in p.line("handshake failed")


def test_ssh_199_version_is_accepted(peer):
    p = peer()
    raw = Raw(p.port, version=b"SSH-1.99-compat\r\n")
    raw.server_version()
    assert raw.read_packet()[0] == 20  # our KEXINIT: the line was taken
    raw.s.close()
    failed = p.line("handshake failed")
    assert "version" not in failed


@pytest.mark.parametrize("head,want", [
    (struct.pack(">I", 0x7FFFFFFF), "exceeds the limit"),
    (struct.pack(">I", 300000), "exceeds the limit"),
    (struct.pack(">I", 13) + b"\x04", "not a multiple"),
])
def test_bad_packet_length_is_refused(peer, head, want):
    p = peer()
    raw = Raw(p.port)
    raw.server_version()
    raw.s.sendall(head + b"\0" * 64)
    reason, text = disconnect_of(raw)
    assert reason == 2
    assert want in text
    assert want in p.line("handshake failed")


@pytest.mark.parametrize("kex,cut,want", [
    ("mlkem768x25519-sha256", 1, "client ML-KEM-768+X25519 init has 1215 bytes, not 1216"),
    ("sntrup761x25519-sha512", 0, "client sntrup761+X25519 init has 1216 bytes, not 1190"),
])
def test_hybrid_init_of_the_wrong_length_is_a_protocol_error(peer, kex, cut, want):
    p = peer()
    raw = Raw(p.port)
    raw.server_version()
    assert raw.read_packet()[0] == 20
    raw.send_packet(kexinit(kex=kex))
    init = mlkem_init()  # ML-KEM's 1216 bytes, one short of it with cut
    raw.send_packet(b"\x1e" + sshstr(init[5:len(init) - cut]))
    reason, text = disconnect_of(raw)
    assert (reason, text) == (2, want)
    assert want in p.line("handshake failed")


@pytest.mark.parametrize("ours,want", [
    (dict(kex="diffie-hellman-group1-sha1,ext-info-c"), "no common key exchange"),
    (dict(hostkey="ssh-rsa"), "no common host key"),
    (dict(cipher="3des-cbc"), "no common client to server cipher"),
    (dict(mac="hmac-sha1"), "no common client to server MAC"),
])
def test_nothing_in_common_ends_with_key_exchange_failed(peer, ours, want):
    p = peer()
    raw = Raw(p.port)
    raw.server_version()
    raw.send_packet(kexinit(**ours))
    reason, text = disconnect_of(raw)
    assert reason == 3
    assert want in text
    assert want in p.line("handshake failed")


def test_strict_kex_wants_kexinit_first(peer):
    p = peer()
    raw = Raw(p.port)
    raw.server_version()
    raw.send_packet(b"\x02" + sshstr("before"))  # IGNORE
    raw.send_packet(kexinit(kex="curve25519-sha256,kex-strict-c-v00@openssh.com"))
    reason, text = disconnect_of(raw)
    assert reason == 2
    assert "not the first packet" in text


def test_strict_kex_refuses_ignore_during_initial_kex(peer):
    p = peer()
    raw = Raw(p.port)
    raw.server_version()
    raw.send_packet(kexinit(kex="curve25519-sha256,kex-strict-c-v00@openssh.com"))
    raw.send_packet(b"\x02" + sshstr("during"))
    reason, text = disconnect_of(raw)
    assert reason == 2
    assert "unexpected message 2" in text


def test_without_strict_kex_ignore_may_come_first(peer):
    p = peer("--timeout-ms", "1500")
    raw = Raw(p.port)
    raw.server_version()
    raw.send_packet(b"\x02" + sshstr("before"))
    raw.send_packet(kexinit())
    raw.send_packet(b"\x02" + sshstr("during"))
    # No DISCONNECT: the server waits for the key exchange init until its deadline.
    assert raw.read_packet()[0] == 20
    assert "deadline" in p.line("handshake failed")


def test_message_before_key_exchange_is_refused(peer):
    p = peer()
    raw = Raw(p.port)
    raw.server_version()
    raw.send_packet(b"\x05" + sshstr("ssh-userauth"))
    reason, text = disconnect_of(raw)
    assert reason == 2
    assert "before key exchange" in text


def test_wrong_guess_is_skipped(peer):
    """A client that guessed another method has its first kex packet ignored."""
    p = peer("--timeout-ms", "1500")
    raw = Raw(p.port)
    raw.server_version()
    init = bytearray(kexinit(kex="sntrup761x25519-sha512@openssh.com,curve25519-sha256"))
    init[-5] = 1  # first_kex_packet_follows
    raw.send_packet(bytes(init))
    raw.send_packet(b"\x1e" + sshstr(b"\x00" * 5))  # a guess curve25519 would refuse
    assert raw.read_packet()[0] == 20
    # The guess was dropped: no DISCONNECT, the server still waits for the real init.
    assert "deadline" in p.line("handshake failed")


def test_silent_client_meets_the_handshake_deadline(peer):
    p = peer("--timeout-ms", "300")
    raw = Raw(p.port, version=None)
    assert raw.server_version() == b"SSH-2.0-orvik-agent"
    assert "deadline exceeded" in p.line("handshake failed")
    raw.s.close()


# --- what real clients send that the server must take -----------------------

def x25519_public():
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
    return X25519PrivateKey.generate().public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def x25519_init():
    return b"\x1e" + sshstr(x25519_public())


def mlkem_init():
    """A hybrid init: an ML-KEM-768 encapsulation key (random reduced 12-bit
    coefficients, two to three bytes, and a seed) and an X25519 key."""
    c = [random.randrange(3329) for _ in range(768)]
    key = b"".join(bytes([a & 0xff, a >> 8 | (b & 0xf) << 4, b >> 4]) for a, b in zip(c[::2], c[1::2]))
    return b"\x1e" + sshstr(key + os.urandom(32) + x25519_public())


def test_empty_names_in_kexinit_lists_are_skipped(peer):
    """One widely used client library ends its lists with a comma."""
    p = peer()
    raw = Raw(p.port)
    raw.server_version()
    assert raw.read_packet()[0] == 20
    raw.send_packet(kexinit(kex=",curve25519-sha256,", cipher="aes256-ctr,aes128-ctr,"))
    raw.send_packet(x25519_init())
    assert raw.read_packet()[0] == 31  # the key exchange reply: the KEXINIT was taken
    assert raw.read_packet() == b"\x15"  # NEWKEYS
    raw.s.close()
    assert "deadline" not in p.line("handshake failed")


@pytest.mark.parametrize("kex,used", [
    # Both sides prefer mlkem768x25519-sha256 and ssh-ed25519: the guess stands.
    ("mlkem768x25519-sha256,ecdh-sha2-nistp256", True),
    # The client's first choice is negotiated, but it is not our first: the
    # guess is wrong by the rule both sides follow, and the client sends
    # another init.
    ("curve25519-sha256,mlkem768x25519-sha256", False),
])
def test_guessed_packet_follows_the_first_choices_of_both_sides(peer, kex, used):
    p = peer("--timeout-ms", "1500")
    raw = Raw(p.port)
    raw.server_version()
    assert raw.read_packet()[0] == 20
    init = bytearray(kexinit(kex=kex))
    init[-5] = 1  # first_kex_packet_follows
    raw.send_packet(bytes(init))
    # the guess: an init of the client's first method
    raw.send_packet(mlkem_init() if kex.startswith("mlkem") else x25519_init())
    if used:
        assert raw.read_packet()[0] == 31
        raw.s.close()
        return
    # Dropped: the server waits for the init of the negotiated method.
    assert raw.read_packet() is None
    assert "deadline" in p.line("handshake failed")


def test_connection_messages_during_a_rekey_are_taken(peer):
    """Some clients go on sending after their own KEXINIT of a rekey."""
    p = peer()
    t = paramiko_client(p.port, "curve25519-sha256@libssh.org", "aes128-ctr", "hmac-sha2-256")
    try:
        assert kex_count(t) == 1
        t.completion_event = threading.Event()
        t._send_kex_init()
        # Straight after our KEXINIT, past paramiko's own hold on sending.
        m = paramiko.Message()
        m.add_byte(bytes([80]))
        m.add_string("during@test")
        m.add_boolean(False)
        t.packetizer.send_message(m)
        assert t.completion_event.wait(10)
        assert kex_count(t) == 2
    finally:
        t.close()
    assert "kexcount=1" in p.line("global during@test")
    assert "kexcount=2" in p.line("closed")


# --- key exchanges on demand ----------------------------------------------

def test_one_rekey_before_login_then_no_more(peer):
    p = peer("--no-login", "1")
    t = paramiko_client(p.port, "curve25519-sha256@libssh.org", "aes128-ctr", "hmac-sha2-256")
    try:
        assert kex_count(t) == 1
        t.renegotiate_keys()  # the one a handshake may need
        assert kex_count(t) == 2
        with pytest.raises((paramiko.SSHException, EOFError)):
            t.renegotiate_keys()
            kex_count(t)
    finally:
        t.close()
    assert "too many key exchanges before login" in p.line("closed")


def test_client_started_rekeys_are_rate_limited(peer):
    p = peer()
    t = paramiko_client(p.port, "curve25519-sha256@libssh.org", "aes128-ctr", "hmac-sha2-256")
    done = 0
    try:
        assert kex_count(t) == 1
        t0 = time.monotonic()
        with pytest.raises((paramiko.SSHException, EOFError)):
            for _ in range(200):
                t.renegotiate_keys()
                done += 1
        took = time.monotonic() - t0
    finally:
        t.close()
    # A burst of 60 and one more for each second that passed, then the end.
    assert 60 <= done <= 61 + took, (done, took)
    assert "key exchanges started too often" in p.line("closed")


def test_kexinit_offers_our_lists_in_order(peer):
    """What the README says the agent offers (the peer uses the same defaults)."""
    p = peer()
    raw = Raw(p.port)
    raw.server_version()
    payload = raw.read_packet()
    assert payload[0] == 20
    off, lists = 17, []
    for _ in range(10):
        n = struct.unpack(">I", payload[off:off + 4])[0]
        lists.append(payload[off + 4:off + 4 + n].decode().split(",") if n else [])
        off += 4 + n
    raw.s.close()
    assert lists[0] == ALL_KEX + ["kex-strict-s-v00@openssh.com"]
    assert lists[1] == ["ssh-ed25519"]
    assert lists[2] == lists[3] == ALL_CIPHERS
    assert lists[4] == lists[5] == ALL_MACS
    assert lists[6] == lists[7] == ["none"]
    assert lists[8] == lists[9] == []
