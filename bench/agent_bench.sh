#!/usr/bin/env bash
# The agent (orvik-agent run) against OpenSSH's sshd and dropbear on
# loopback, in one run, with the same client, host key type (Ed25519) and
# curve25519-sha256; the reference servers log in a user of their own with
# /bin/sh and no startup files (bench/lib.sh):
#   - login plus one exec, median of 30: the agent answers info, sshd and
#     dropbear run true; wall time and each server's CPU per login
#   - logins per second with 8 clients at once
#   - resident memory of the agent idle, with 32 logged-in connections, and
#     over a series of collects on one connection
# Prints both sides and the ratios. Figures, not a pass/fail test.
#   bench/agent_bench.sh [build-dir] [collects]   (default: $ORVIK_BUILD or build/host; 10000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-${ORVIK_BUILD:-build/host}}
collects=${2:-10000}
agent_bin=$(realpath "$build/orvik-agent")
[ -x "$agent_bin" ] || { echo "no $build/orvik-agent: build the target orvik-agent first" >&2; exit 1; }
[ -x /usr/sbin/sshd ] || { echo "no /usr/sbin/sshd (package openssh-server)" >&2; exit 1; }

runs=30
clients=8
per_client=25
conns=32
kex=curve25519-sha256

. bench/lib.sh
start_sshd "MaxStartups 100"
start_dropbear
mkdir -m 700 "$work/agent"
cp "$work/user.pub" "$work/agent/keys"
chmod 600 "$work/agent/keys"

agent_port=$(free_port)
"$agent_bin" run --dir "$work/agent" --listen 127.0.0.1 --port "$agent_port" 2>"$work/agent.log" &
agent_pid=$!
pids+=($agent_pid)
wait_port "$sshd_port"
wait_port "$agent_port"
[ -n "$dropbear_port" ] && wait_port "$dropbear_port"

$(ssh_cmd "$sshd_port") true
[ -z "$dropbear_port" ] || $(ssh_cmd "$dropbear_port") true
$(ssh_cmd "$agent_port") info | grep -q '"agent":"orvik-agent"'

echo "login + one exec, median of $runs: wall time and the server's CPU per login (ms; lower is better)"
read -r login_sshd cpu_sshd < <(login_cost "$sshd_pid" "$sshd_port" true)
read -r login_agent cpu_agent < <(login_cost "$agent_pid" "$agent_port" info)
printf '  %-16s wall %7s  cpu %6s\n' "sshd (true)" "$login_sshd" "$cpu_sshd"
if [ -n "$dropbear_port" ]; then
  read -r login_db cpu_db < <(login_cost "$dropbear_pid" "$dropbear_port" true)
  printf '  %-16s wall %7s  cpu %6s\n' "dropbear (true)" "$login_db" "$cpu_db"
fi
printf '  %-16s wall %7s  cpu %6s\n' "agent (info)" "$login_agent" "$cpu_agent"
echo "  ratio         $(ratio "$login_agent" "$login_sshd") x sshd${dropbear_port:+, $(ratio "$login_agent" "$login_db") x dropbear} (wall)"
echo "  (each server keeps its own socket settings; delayed ACKs on theirs are part of their figure)"

logins_per_s() {  # port command; prints "rate failures"
  local a b
  : >"$work/fails"
  a=$(date +%s%N)
  for _ in $(seq "$clients"); do
    (for _ in $(seq "$per_client"); do
      $(ssh_cmd "$1") "$2" >/dev/null 2>&1 || echo x >>"$work/fails"
    done) &
  done
  wait $(jobs -p | tail -n "$clients")
  b=$(date +%s%N)
  /usr/bin/python3 -c "import sys; print('%.1f' % ($clients*$per_client/((int(sys.argv[2])-int(sys.argv[1]))/1e9)), sys.argv[3])" "$a" "$b" "$(wc -l <"$work/fails")"
}
echo "logins per second, $clients clients at once, $per_client each (higher is better)"
read -r lps_sshd fail_sshd < <(logins_per_s "$sshd_port" true)
[ -z "$dropbear_port" ] || read -r lps_db fail_db < <(logins_per_s "$dropbear_port" true)
read -r lps_agent fail_agent < <(logins_per_s "$agent_port" info)
echo "  sshd      $lps_sshd  ($fail_sshd refused)"
[ -z "$dropbear_port" ] || echo "  dropbear  $lps_db  ($fail_db refused)"
echo "  agent     $lps_agent  ($fail_agent refused)"
echo "  ratio     $(ratio "$lps_agent" "$lps_sshd") x sshd${dropbear_port:+, $(ratio "$lps_agent" "$lps_db") x dropbear}"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status"; }
echo "agent resident memory (KiB)"
echo "  idle                  $(rss_kib)"
holders=()
open_conns() {
  echo $(($(grep -c 'msg="orvik-agent: connected"' "$work/agent.log") - $(grep -c 'msg="orvik-agent: disconnected"' "$work/agent.log")))
}
# One after the other: admission lets only a few handshakes of one address
# wait at once.
for i in $(seq "$conns"); do
  $(ssh_cmd "$agent_port") -N &
  holders+=($!)
  pids+=($!)
  for _ in $(seq 200); do
    [ "$(open_conns)" -ge "$i" ] && break
    sleep 0.02
  done
done
echo "  $(open_conns) logged-in conns   $(rss_kib)  (targets: idle <= 6144, $conns conns <= 12288)"
for p in "${holders[@]}"; do kill "$p" 2>/dev/null || true; done

# Collects over one connection; the resident size should stay flat.
/usr/bin/python3 - "$agent_port" "$work/user" "$collects" "$agent_pid" <<'EOP'
import sys, paramiko
port, key, n, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
c = paramiko.SSHClient()
c.set_missing_host_key_policy(paramiko.AutoAddPolicy())
c.connect("127.0.0.1", port=port, username="bench", key_filename=key, look_for_keys=False, allow_agent=False)
t = c.get_transport()
marks = sorted({n // 10, n // 2, n})
print(f"collects on one connection (KiB resident after each mark)")
for i in range(1, n + 1):
    ch = t.open_session()
    ch.exec_command("collect")
    while ch.recv(65536):
        pass
    if ch.recv_exit_status() != 0:
        sys.exit(f"collect {i} failed")
    ch.close()
    if i in marks:
        print(f"  after {i:6d}   {rss()}")
c.close()
EOP
