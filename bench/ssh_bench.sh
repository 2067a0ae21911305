#!/usr/bin/env bash
# Our SSH server library (tests/ssh_testserver) against OpenSSH's sshd on
# loopback, in one run, with the same client, the same host key type
# (Ed25519) and curve25519-sha256 forced on both sides; servers pinned to
# their cores, clients to others (bench/lib.sh), every figure min / median /
# max of $rounds rounds:
#   - login plus one exec (ours answers a short text, sshd runs true): wall
#     time and the server's CPU per login
#   - $bulk_mib MiB up into a sink and down from a source, for
#     chacha20-poly1305 and aes256-gcm: MiB/s and MiB per CPU-second of the
#     server, beside libgcrypt's own single-core speed for the same packet
#     construction (bench/gcrypt_speed, same run, a server core); ours only;
#     and the server's user and system CPU and context switches per GiB,
#     beside what loopback TCP alone costs on the same cores (bench/tcp_floor)
#   - resident memory of the test server idle and with 32 logged-in connections
# Figures, not a pass/fail test.
#   bench/ssh_bench.sh [build-dir]      (default: $ORVIK_BUILD or build/host)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${ORVIK_BUILD:-build/host}}
server_bin=$(realpath "$build/ssh_testserver")
raw_bin=$build/bench/gcrypt_speed
floor_bin=$build/bench/tcp_floor
# Context switches of the server come from perf's software counter (its
# threads and the ones they start); without perf that figure is left out.
perf_bin=$(command -v perf || true)
[ -x "$server_bin" ] || { echo "no $build/ssh_testserver: build the target ssh_testserver first" >&2; exit 1; }
[ -x "$raw_bin" ] || { echo "no $raw_bin: build the target gcrypt_speed first" >&2; exit 1; }
[ -x "$floor_bin" ] || { echo "no $floor_bin: build the target tcp_floor first" >&2; exit 1; }
[ -x /usr/sbin/sshd ] || { echo "no /usr/sbin/sshd (package openssh-server)" >&2; exit 1; }

rounds=${ROUNDS:-5}
logins=40
bulk_mib=${BULK_MIB:-1024}
conns=32
kex=curve25519-sha256

. bench/lib.sh
echo "cores: servers $server_cpus, clients $client_cpus; $rounds rounds, min / median / max"
start_sshd
ssh-keygen -q -t ed25519 -N '' -C bench-ours -f "$work/our_host"

our_port=$(free_port)
taskset -c "$server_cpus" "$server_bin" --port "$our_port" --host-key "$work/our_host" --authorized "$work/authorized_keys" \
  --text hi >/dev/null 2>"$work/ours.log" &
our_pid=$!
pids+=($our_pid)
pin_server "$sshd_pid"
wait_port "$sshd_port"
wait_port "$our_port"

# Both must work before anything is measured.
on_client $(ssh_cmd "$sshd_port") true
[ "$(on_client $(ssh_cmd "$our_port") hello)" = hi ]

echo "login + one exec, $logins per round (ms; lower is better); \"ours\" is the SSH library's test server, not the agent"
echo "  sshd    $(login_rounds "$sshd_pid" "$sshd_port" true)"
echo "  ours    $(login_rounds "$our_pid" "$our_port" hello)"

# One transfer: prints "MiB/s MiB-per-server-CPU-second user-ms sys-ms
# switches", the last three the server's per GiB.
transfer() {  # pid port cipher up|down (the test server's discard and big)
  local pid=$1 port=$2 cipher=$3 dir=$4 a b u0 u1 perf_pid= bytes=$((bulk_mib * 1024 * 1024))
  if [ -n "$perf_bin" ]; then
    "$perf_bin" stat -x, -e context-switches -p "$pid" -o "$work/perf" 2>/dev/null &
    perf_pid=$!
    sleep 0.2  # attached before the first byte
  fi
  u0=$(cpu_user_sys_ms "$pid")
  a=$(date +%s%N)
  if [ "$dir" = up ]; then
    head -c "$bytes" /dev/zero | on_client $(ssh_cmd "$port" -o Ciphers="$cipher") discard
  else
    on_client $(ssh_cmd "$port" -o Ciphers="$cipher") "big $bytes" >/dev/null
  fi
  b=$(date +%s%N)
  u1=$(cpu_user_sys_ms "$pid")
  local switches=-1
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
    switches=$(awk -F, '/context-switches/ {print $1}' "$work/perf")
  fi
  /usr/bin/python3 -c "import sys; m=$bulk_mib; w=(int(sys.argv[2])-int(sys.argv[1]))/1e9
u=(float(sys.argv[5])-float(sys.argv[3])); s=(float(sys.argv[6])-float(sys.argv[4])); c=(u+s)/1000; g=1024/m
sw=float(sys.argv[7] or -1)
print('%.0f %.0f %.0f %.0f %.0f' % (m/w, m/c if c > 0 else 0, u*g, s*g, sw*g if sw >= 0 else -1))" \
    "$a" "$b" $u0 $u1 "$switches"
}
bulk_rounds() {  # pid port cipher dir
  local rates=() effs=() users=() syss=() sws=()
  for _ in $(seq "$rounds"); do
    read -r r e u s w < <(transfer "$@")
    rates+=("$r") effs+=("$e") users+=("$u") syss+=("$s") sws+=("$w")
  done
  echo "$(spread %.0f "${rates[@]}") MiB/s, $(spread %.0f "${effs[@]}") MiB per CPU-s"
  local sw="(no perf)"
  [ -n "$perf_bin" ] && sw="$(spread %.0f "${sws[@]}")"
  echo "          per GiB: user $(spread %.0f "${users[@]}") ms, sys $(spread %.0f "${syss[@]}") ms, switches $sw"
}

# The same volume through loopback TCP alone on the same cores: what the
# kernel costs a receiver (up) and a sender (down) that do nothing else.
floor_rounds() {
  local ru=() rs=() rw=() au=() as=() aw=() su=() ss=() sw=() d u s w
  for _ in $(seq "$rounds"); do
    while read -r d u s w; do
      case $d in
        recv) ru+=("$u") rs+=("$s") rw+=("$w") ;;
        recv1) au+=("$u") as+=("$s") aw+=("$w") ;;
        *) su+=("$u") ss+=("$s") sw+=("$w") ;;
      esac
    done < <("$floor_bin" "$bulk_mib" "$raw_cpu" "$floor_peer_cpu")
  done
  echo "  receive (up)    user $(spread %.0f "${ru[@]}") ms, sys $(spread %.0f "${rs[@]}") ms, switches $(spread %.0f "${rw[@]}")"
  echo "    waking for any byte: user $(spread %.0f "${au[@]}") ms, sys $(spread %.0f "${as[@]}") ms, switches $(spread %.0f "${aw[@]}")"
  echo "  send (down)     user $(spread %.0f "${su[@]}") ms, sys $(spread %.0f "${ss[@]}") ms, switches $(spread %.0f "${sw[@]}")"
}

echo "libgcrypt alone on one server core, 32 KiB packets, best of 5 (MiB/s)"
taskset -c "$raw_cpu" "$raw_bin" 32768 256 5 | sed 's/^/  /'
echo "kernel floor: plain loopback TCP, $bulk_mib MiB in 256 KiB calls, server core $raw_cpu, client core $floor_peer_cpu,"
echo "the server side's CPU per GiB (bench/tcp_floor; the receiver woken once 256 KiB are queued, as ours is in a stream): user / sys ms, context switches"
floor_rounds
echo "$bulk_mib MiB through one channel: MiB/s and MiB per CPU-second of the server (higher is better);"
echo "the SSH library's test server (sshd's figures here would be its children's, reaped late)"
for cipher in chacha20-poly1305@openssh.com aes256-gcm@openssh.com; do
  for dir in up down; do
    echo "  $cipher $dir"
    echo "    ours  $(bulk_rounds "$our_pid" "$our_port" "$cipher" "$dir")"
  done
done

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$our_pid/status"; }
echo "test server resident memory (KiB)"
echo "  idle                 $(rss_kib)"
holders=()
for _ in $(seq "$conns"); do
  sleep 60 | on_client $(ssh_cmd "$our_port") discard 2>/dev/null &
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
