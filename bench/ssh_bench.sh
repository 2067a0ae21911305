#!/usr/bin/env bash
# Our SSH server library (tests/ssh_testserver) against OpenSSH's sshd on
# loopback, in one run, with the same client, the same host key type
# (Ed25519) and curve25519-sha256 forced on both sides:
#   - login plus one exec, median of 30 (ours answers a short text, sshd runs true)
#   - 64 MiB upload into a sink, for chacha20-poly1305 and aes256-gcm
#   - resident memory of the test server idle and with 32 logged-in connections
# Prints both sides and the ratios. Figures, not a pass/fail test.
#   bench/ssh_bench.sh [build-dir]      (default: $ORVIK_BUILD or build/host)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${ORVIK_BUILD:-build/host}}
server_bin=$(realpath "$build/ssh_testserver")
[ -x "$server_bin" ] || { echo "no $build/ssh_testserver: build the target ssh_testserver first" >&2; exit 1; }
[ -x /usr/sbin/sshd ] || { echo "no /usr/sbin/sshd (package openssh-server)" >&2; exit 1; }

runs=30
upload_mib=64
conns=32
kex=curve25519-sha256

. bench/lib.sh
start_sshd
ssh-keygen -q -t ed25519 -N '' -C bench-ours -f "$work/our_host"

our_port=$(free_port)
"$server_bin" --port "$our_port" --host-key "$work/our_host" --authorized "$work/authorized_keys" \
  --text hi >/dev/null 2>"$work/ours.log" &
our_pid=$!
pids+=($our_pid)
wait_port "$sshd_port"
wait_port "$our_port"

# Both must work before anything is measured.
$(ssh_cmd "$sshd_port") true
[ "$($(ssh_cmd "$our_port") hello)" = hi ]

echo "login + one exec, median of $runs (ms; lower is better); \"ours\" is the SSH library's test server, not the agent"
login_sshd=$(median_ms $(ssh_cmd "$sshd_port") true)
login_ours=$(median_ms $(ssh_cmd "$our_port") hello)
echo "  sshd    $login_sshd"
echo "  ours    $login_ours"
echo "  ratio   $(ratio "$login_ours" "$login_sshd") x sshd (target <= 0.10)"

upload_mibs() {  # port cipher remote-command
  local best=0
  for _ in 1 2 3; do
    local a b
    a=$(date +%s%N)
    head -c "$((upload_mib * 1024 * 1024))" /dev/zero | $(ssh_cmd "$1" -o Ciphers="$2") "$3"
    b=$(date +%s%N)
    best=$(/usr/bin/python3 -c "import sys; m=$upload_mib/((int(sys.argv[2])-int(sys.argv[1]))/1e9); print('%.1f' % max(m, float(sys.argv[3])))" "$a" "$b" "$best")
  done
  echo "$best"
}

echo "upload of $upload_mib MiB into a sink, best of 3 (MiB/s; higher is better); ours = the SSH library's test server (the agent reads input only for keys and update)"
for cipher in chacha20-poly1305@openssh.com aes256-gcm@openssh.com; do
  up_sshd=$(upload_mibs "$sshd_port" "$cipher" 'cat >/dev/null')
  up_ours=$(upload_mibs "$our_port" "$cipher" discard)
  echo "  $cipher: sshd $up_sshd, ours $up_ours, ratio $(ratio "$up_ours" "$up_sshd") x sshd (target >= 1.0)"
done

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$our_pid/status"; }
echo "test server resident memory (KiB)"
echo "  idle                 $(rss_kib)"
holders=()
for _ in $(seq "$conns"); do
  sleep 60 | $(ssh_cmd "$our_port") discard &
  holders+=($!)
  pids+=($!)
done
open_conns() { echo $(($(grep -c '^login ' "$work/ours.log") - $(grep -c '^disconnected ' "$work/ours.log"))); }
for _ in $(seq 400); do
  [ "$(open_conns)" -ge "$conns" ] && break
  sleep 0.05
done
open=$(open_conns)
echo "  $open logged-in conns  $(rss_kib)"
for p in "${holders[@]}"; do kill "$p" 2>/dev/null || true; done
