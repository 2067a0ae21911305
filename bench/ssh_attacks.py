#!/usr/bin/python3
"""What a node or a stranger on the network can make the SSH server spend,
measured on loopback against a built agent and the transport test peer.
Figures for notes, not a pass/fail test; every phase stops by itself.

  bench/ssh_attacks.py [--agent build/host/orvik-agent] [--peer build/host/transport_peer]

Phases:
  flood     80 MiB of channel requests on a channel whose CLOSE the node never
            answers: the agent's resident memory before and after
  noread    want-reply requests from a node that reads nothing: how long the
            agent takes them (it should end the connection)
  kex       key exchanges one client forces (diffie-hellman-group16-sha512),
            before and after login, for at most 10 s each: count and the
            server's CPU seconds
  names     one KEXINIT of 130,000 one-letter names: the server's CPU until
            its refusal
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import paramiko

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {port}")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def request(server_id, kind, want, payload=b""):
    m = paramiko.Message()
    m.add_byte(bytes([98]))
    m.add_int(server_id)
    m.add_string(kind)
    m.add_boolean(want)
    m.add_bytes(payload)
    return m


def login(port, key):
    t = paramiko.Transport(("127.0.0.1", port))
    t.start_client(timeout=10)
    t.auth_publickey("node", paramiko.Ed25519Key.from_private_key_file(key))
    return t


def phase_flood(pid, port, key):
    t = login(port, key)
    real = t.packetizer.read_message

    def swallow():  # the agent's CLOSE never reaches paramiko, which would answer it
        ptype, m = real()
        return (2, paramiko.Message(b"\0\0\0\0")) if ptype == 97 else (ptype, m)

    t.packetizer.read_message = swallow
    ch = t.open_session(timeout=10)
    ch.exec_command("info")
    ch.recv_exit_status()
    before = rss_kib(pid)
    blob = os.urandom(4096)
    t0 = time.monotonic()
    try:
        for i in range(20000):
            t._send_user_message(request(ch.remote_chanid, "env", i % 2 == 0, blob))
        t.global_request("done@bench", wait=True)
    except Exception:
        pass
    took = time.monotonic() - t0
    print(f"flood: 80 MiB of requests in {took:.1f} s; agent RSS {before} -> {rss_kib(pid)} KiB")
    t.close()


def phase_noread(pid, port, key):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    t = paramiko.Transport(s)
    t.start_client(timeout=10)
    t.auth_publickey("node", paramiko.Ed25519Key.from_private_key_file(key))
    ch = t.open_session(timeout=10)
    gate = threading.Event()
    real = t.packetizer.read_message
    t.packetizer.read_message = lambda: (gate.wait(40), real())[1]
    t.global_request("stall@bench", wait=True)
    before = rss_kib(pid)
    sent, t0 = [0], time.monotonic()

    def flood():
        try:
            while time.monotonic() - t0 < 30:
                t._send_user_message(request(ch.remote_chanid, "pty-req", True))
                sent[0] += 1
        except Exception:
            pass

    th = threading.Thread(target=flood, daemon=True)
    th.start()
    th.join(31)
    took = time.monotonic() - t0
    if th.is_alive():  # our send is stuck: the agent stopped reading too
        s.shutdown(socket.SHUT_RDWR)
        th.join(5)
    sent = sent[0]
    ended = "ended by the agent" if took < 30 else "still open after 30 s"
    print(f"noread: {sent} want-reply requests, {ended} after {took:.1f} s; "
          f"agent RSS {before} -> {rss_kib(pid)} KiB")
    gate.set()
    t.close()


def phase_kex(peer_bin, before_login):
    args = [peer_bin] + (["--no-login", "1"] if before_login else [])
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    first = p.stdout.readline().split()
    if first[:1] != ["listening"]:  # a peer from before logins counted: no such option
        p.wait()
        p = subprocess.Popen([peer_bin], stdout=subprocess.PIPE, text=True)
        first = p.stdout.readline().split()
    port = int(first[1])
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    t = paramiko.Transport(sock)
    t.get_security_options().kex = ["diffie-hellman-group16-sha512"]
    t.start_client(timeout=20)
    c0, n, t0 = cpu_s(p.pid), 0, time.monotonic()
    try:
        while time.monotonic() - t0 < 10:
            t.renegotiate_keys()
            n += 1
    except Exception:
        pass
    took = time.monotonic() - t0
    cpu = cpu_s(p.pid) - c0
    t.close()
    p.kill()
    p.wait()
    when = "before login" if before_login else "after login"
    print(f"kex {when}: {n} client-started group16 exchanges in {took:.1f} s, "
          f"server CPU {cpu:.2f} s")


def phase_names(peer_bin):
    p = subprocess.Popen([peer_bin], stdout=subprocess.PIPE, text=True)
    port = int(p.stdout.readline().split()[1])
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"SSH-2.0-bench\r\n")
    names = b",".join(b"a" for _ in range(130000))

    def sshstr(b):
        return struct.pack(">I", len(b)) + b

    payload = b"\x14" + b"\x11" * 16 + sshstr(names) + b"".join(sshstr(b"x") for _ in range(9))
    payload += b"\0\0\0\0\0"
    pad = 8 - (5 + len(payload)) % 8
    pad += 8 if pad < 4 else 0
    body = bytes([pad]) + payload + b"\0" * pad
    time.sleep(0.2)
    c0 = cpu_s(p.pid)
    t0 = time.monotonic()
    s.sendall(struct.pack(">I", len(body)) + body)
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass
    took = time.monotonic() - t0
    line = p.stdout.readline().strip()
    print(f"names: KEXINIT of 130,000 names refused after {took * 1000:.1f} ms, "
          f"server CPU {(cpu_s(p.pid) - c0) * 1000:.0f} ms ({line[:70]})")
    p.kill()
    p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", default=os.path.join(ROOT, "build/host/orvik-agent"))
    ap.add_argument("--peer", default=os.path.join(ROOT, "build/host/transport_peer"))
    o = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        settings = os.path.join(d, "settings")
        os.mkdir(settings, 0o700)
        key = os.path.join(d, "node")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        keys = os.path.join(settings, "keys")
        with open(keys, "w") as f:
            f.write(open(key + ".pub").read())
        os.chmod(keys, 0o600)
        port = free_port()
        agent = subprocess.Popen([o.agent, "run", "--dir", settings, "--listen", "127.0.0.1",
                                  "--port", str(port)], stderr=subprocess.DEVNULL)
        try:
            wait_port(port)
            phase_flood(agent.pid, port, key)
            phase_noread(agent.pid, port, key)
        finally:
            agent.terminate()
            agent.wait(10)
    phase_kex(o.peer, before_login=True)
    phase_kex(o.peer, before_login=False)
    phase_names(o.peer)


if __name__ == "__main__":
    main()
