# Pieces shared by the benchmark scripts (sourced, not run). Needs $kex and
# $runs set by the caller. Creates $work (removed at exit) and kills every
# process whose pid is added to the pids array.
#
# The reference servers log in a user of their own, made here and removed at
# exit: its shell is /bin/sh and its home holds no startup files, so a login
# costs what the server costs, not what a login shell's startup files cost
# (root's bash here reads ~/.bashrc for every command, about 200 ms of CPU).
# Without root the current user logs in, and the script says so.
work=$(mktemp -d)
chmod 755 "$work"
pids=()
bench_user=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$bench_user" ]; then userdel "$bench_user" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

user=$(id -un)
if [ "$(id -u)" -eq 0 ] && command -v useradd >/dev/null; then
  bench_user=orvbench$$
  mkdir -p "$work/home/.ssh"
  useradd -M -d "$work/home" -s /bin/sh -p "*" "$bench_user"
  chown -R "$bench_user:" "$work/home"
  chmod 700 "$work/home" "$work/home/.ssh"
  user=$bench_user
else
  echo "note: not root, so the reference servers log in $user with that user's shell startup files" >&2
fi

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# A user key, and OpenSSH's sshd on loopback with its own configuration and
# host key, run as the current user. Extra sshd_config lines as arguments.
# Sets sshd_port; the user key is $work/user.
start_sshd() {
  ssh-keygen -q -t ed25519 -N '' -C bench-user -f "$work/user"
  ssh-keygen -q -t ed25519 -N '' -C bench-sshd -f "$work/sshd_host"
  cp "$work/user.pub" "$work/authorized_keys"
  chmod 644 "$work/authorized_keys"
  if [ -n "$bench_user" ]; then
    install -m 600 -o "$bench_user" "$work/user.pub" "$work/home/.ssh/authorized_keys"
  fi
  sshd_port=$(free_port)
  {
    printf '%s\n' "Port $sshd_port" "ListenAddress 127.0.0.1" "HostKey $work/sshd_host" \
      "AuthorizedKeysFile $work/authorized_keys" "PidFile none" "UsePAM no" "StrictModes no" \
      "PasswordAuthentication no" "KbdInteractiveAuthentication no" "KexAlgorithms $kex" "LogLevel ERROR"
    for line in "$@"; do printf '%s\n' "$line"; done
  } >"$work/sshd_config"
  mkdir -p /run/sshd 2>/dev/null || true
  /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  pids+=($!)
  sshd_pid=$!
}

# Dropbear on loopback for the same user (keys in its ~/.ssh, as dropbear
# reads them), with an Ed25519 host key. Sets dropbear_port; does nothing but
# say so when dropbear is not installed (scripts/deps.sh --bench).
start_dropbear() {
  dropbear_port=
  if [ ! -x /usr/sbin/dropbear ] || [ -z "$bench_user" ]; then
    echo "note: no dropbear run (needs /usr/sbin/dropbear and root)" >&2
    return 0
  fi
  dropbearkey -t ed25519 -f "$work/dropbear_host" >/dev/null 2>&1
  dropbear_port=$(free_port)
  /usr/sbin/dropbear -F -E -s -w -j -k -p "127.0.0.1:$dropbear_port" -r "$work/dropbear_host" \
    -P "$work/dropbear.pid" 2>"$work/dropbear.log" &
  pids+=($!)
  dropbear_pid=$!
}

# CPU time of a process and its reaped children, in milliseconds (a server
# that forks per connection reaps each child when it ends).
cpu_ms() {  # pid
  local tck
  tck=$(getconf CLK_TCK)
  awk -v t="$tck" '{ sub(/.*\) /, ""); print ($12 + $13 + $14 + $15) * 1000 / t }' "/proc/$1/stat"
}

ssh_cmd() {  # port [options...]
  local port=$1
  shift
  echo ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o IdentitiesOnly=yes -o IdentityAgent=none -o LogLevel=ERROR -o KexAlgorithms=$kex \
    -i "$work/user" -p "$port" "$@" "$user@127.0.0.1"
}

median_ms() {  # command...
  if command -v hyperfine >/dev/null; then
    hyperfine -N --style none --warmup 3 --runs "$runs" --export-json "$work/h.json" "$*" >/dev/null
    /usr/bin/python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0]["median"]*1000))' "$work/h.json"
  else
    local t=()
    for _ in $(seq "$runs"); do
      local a b
      a=$(date +%s%N)
      "$@" >/dev/null
      b=$(date +%s%N)
      t+=($(((b - a) / 1000)))
    done
    printf '%s\n' "${t[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f\n", a[int((NR+1)/2)]/1000}'
  fi
}

ratio() { /usr/bin/python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }

# Login plus one command against a server: the median wall time (ms) and the
# server's CPU per login (ms, the process and its reaped children, over every
# login of the measurement, warm-up included). Prints "wall cpu".
login_cost() {  # server-pid port command
  local pid=$1 port=$2 cmd=$3 before after wall n=$runs
  command -v hyperfine >/dev/null && n=$((runs + 3))
  before=$(cpu_ms "$pid")
  wall=$(median_ms $(ssh_cmd "$port") "$cmd")
  # A forked server reaps its last child a moment after the client ends.
  sleep 0.3
  after=$(cpu_ms "$pid")
  echo "$wall $(/usr/bin/python3 -c "import sys; print('%.1f' % ((float(sys.argv[2]) - float(sys.argv[1])) / int(sys.argv[3])))" "$before" "$after" "$n")"
}
