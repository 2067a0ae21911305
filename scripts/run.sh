#!/usr/bin/env bash
# Builds the Linux agent and runs it in the foreground on a demo settings
# directory (./demo), with a freshly made node key that may log in, on a free
# loopback port. Writes demo/known_hosts with the agent's host key at that
# port and prints the ssh command lines that query the agent and check its
# key. Ctrl+C stops it.
#   ORVIK_DEMO=DIR scripts/run.sh    another settings directory than ./demo
set -euo pipefail
here=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/deps.sh --run
[ -f build/host/build.ninja ] || cmake --preset host >/dev/null
cmake --build --preset host --target orvik-agent -j "$(nproc 2>/dev/null || echo 2)"

demo=$(realpath -m "${ORVIK_DEMO:-$root/demo}")
mkdir -p "$demo"
chmod 700 "$demo"
if [ ! -f "$demo/node_key" ]; then
  ssh-keygen -q -t ed25519 -N '' -C demo-node -f "$demo/node_key"
fi
if [ ! -f "$demo/keys" ]; then
  cp "$demo/node_key.pub" "$demo/keys"
  chmod 600 "$demo/keys"
fi

# A loopback port nothing listens on: the listening sockets are the lines of
# /proc/net/tcp{,6} in state 0A, with the port in hex after the colon.
listening() {
  local f sl addr rem st rest
  for f in /proc/net/tcp /proc/net/tcp6; do
    [ -r "$f" ] || continue
    while read -r sl addr rem st rest; do
      if [ "$st" = 0A ]; then echo $((16#${addr##*:})); fi
    done < <(tail -n +2 "$f")
  done
}
taken=" $(listening | tr '\n' ' ') "
port=
for _ in $(seq 1 50); do
  p=$((20000 + RANDOM % 30000))
  case "$taken" in *" $p "*) continue ;; esac
  port=$p
  break
done
[ -n "$port" ] || { echo "run: no free port found" >&2; exit 1; }

# The agent logs to standard error; a copy goes to demo/agent.log so that the
# script can wait for its "running" record (the host key exists by then).
# Ctrl+C reaches the whole foreground group: the copying tee ignores it and
# ends when the agent, having logged its "stopping" record, closes the pipe.
log=$demo/agent.log
: >"$log"
exec 3> >(trap '' INT TERM; exec tee -a "$log" >&2)
copier=$!
build/host/orvik-agent run --dir "$demo" --listen 127.0.0.1 --port "$port" 2>&3 3>&- &
agent=$!
exec 3>&-
trap 'kill -INT $agent 2>/dev/null' INT TERM

for _ in $(seq 1 100); do
  grep -q 'msg="orvik-agent: running"' "$log" && break
  kill -0 $agent 2>/dev/null || { wait $agent; exit $?; }
  sleep 0.1
done
grep -q 'msg="orvik-agent: running"' "$log" || { echo "run: the agent did not start" >&2; kill $agent; exit 1; }

# The agent's public host key, as ssh expects it for a host at a port.
echo "[127.0.0.1]:$port $(ssh-keygen -y -f "$demo/hostkey" | cut -d' ' -f1,2)" >"$demo/known_hosts"
# The lines as the README shows them: paths relative to the source folder
# when started from there. IdentitiesOnly: the node key alone, not first the
# keys of the user's ssh-agent, whose count may reach the login limit.
shown=$demo prog=build/host/orvik-agent
if [ "$here" = "$root" ]; then
  case "$demo" in "$root"/*) shown=${demo#"$root"/} ;; esac
else
  prog=$root/$prog
fi
ssh_line="ssh -p $port -i $shown/node_key -o IdentitiesOnly=yes -o UserKnownHostsFile=$shown/known_hosts node@127.0.0.1"

echo
echo "Query the agent from another terminal with:"
echo
echo "  $ssh_line info"
echo "  $ssh_line collect"
echo "  $ssh_line collect cpu,mem"
echo
echo "Its host key fingerprint (compare it with what ssh shows):"
echo
echo "  $prog fingerprint --dir $shown"
echo
# A stop signal cuts the first wait short; the agent then ends in order and
# its exit status is the script's.
rc=0
wait $agent || rc=$?
if [ $rc -gt 128 ] && kill -0 $agent 2>/dev/null; then
  rc=0
  wait $agent || rc=$?
fi
# The copying tee too, so that the last record comes before the prompt.
wait $copier 2>/dev/null || true
exit $rc
