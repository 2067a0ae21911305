#!/usr/bin/env bash
# Tries the README's two commands as a new user would, on a bare Debian 12:
# bootstraps a minimal root (debootstrap, minbase) into a directory, gets the
# source there as the README says (apt-get install git, git clone), then runs
# scripts/run.sh (queries the agent once with the line it prints and stops it
# with Ctrl+C) and scripts/test.sh inside it, and reports the packages each
# step installed, the times and the closing lines. Needs root.
#   scripts/fresh-root.sh [DIR]      default /var/tmp/orvik-fresh-root
#   FRESH_KEEP=1 scripts/fresh-root.sh   keep DIR afterwards (it is about 6 GiB)
#   FRESH_TESTS=0 scripts/fresh-root.sh  only run.sh
# The root gets the branch checked out here (its committed state), fetched
# from a bare copy, as a clone from the project's repository would.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
dir=$(realpath -m "${1:-/var/tmp/orvik-fresh-root}")
out=$src/build/fresh-root
mkdir -p "$out"
[ "$(id -u)" -eq 0 ] || { echo "fresh-root: needs root (chroot, mount)" >&2; exit 1; }
case "$dir" in / | /usr | /usr/* | /etc | /etc/* | "$src" | "$src"/*)
  echo "fresh-root: $dir is no place for a new root" >&2; exit 1 ;;
esac

# The host-side tools this script alone needs.
for tool in debootstrap git; do
  command -v "$tool" >/dev/null || { apt-get update -q && apt-get install -y -q --no-install-recommends "$tool"; }
done

# Debian 12's archive as the host's apt reaches it (its own sources list).
mirror=$(apt-get indextargets --format '$(REPO_URI) $(CODENAME) $(TARGET_OF)' |
  awk '$2 == "bookworm" && $3 == "deb" { print $1; exit }')
[ -n "$mirror" ] || { echo "fresh-root: the host's apt sources name no bookworm archive" >&2; exit 1; }

mounted=()
stop_root() {
  local p
  # Whatever still runs inside (an agent, a wineserver) ends with the root.
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$dir" ] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R -l "${mounted[$i]}" 2>/dev/null || true; done
  mounted=()
  if [ "${FRESH_KEEP:-0}" != 1 ] && [ -d "$dir" ] && ! findmnt -R "$dir" >/dev/null; then rm -rf "$dir"; fi
}
trap stop_root EXIT

count_pkgs() { chroot "$dir" dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed'; }
in_root() {  # command: a login-like environment, nothing of this shell's
  chroot "$dir" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -c "$1"
}
secs() { echo $(($(date +%s) - $1)); }
report=()
note() { report+=("$*"); echo "fresh-root: $*"; }

if findmnt -R "$dir" >/dev/null 2>&1 || findmnt -R "$dir/dev" >/dev/null 2>&1; then
  echo "fresh-root: something is still mounted under $dir (umount -R -l it first)" >&2; exit 1
fi
t=$(date +%s)
rm -rf "$dir"
debootstrap --variant=minbase bookworm "$dir" "$mirror" >"$out/debootstrap.log" 2>&1 ||
  { tail -n 20 "$out/debootstrap.log"; exit 1; }
# The host's apt sources and settings, and its name server, as a machine set
# up in the same place would have them.
cp -a /etc/apt/sources.list.d/. "$dir/etc/apt/sources.list.d/"
[ -f /etc/apt/sources.list ] && cp /etc/apt/sources.list "$dir/etc/apt/sources.list"
cp -a /etc/apt/apt.conf.d/. "$dir/etc/apt/apt.conf.d/"
cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
note "debootstrap: $(secs "$t")s, $(count_pkgs) packages in the bare root"

# The root is a mount point of its own (as / is on a machine), with /proc,
# /sys (the disks and network interfaces the agent reports) and /dev.
mount --bind "$dir" "$dir" && mounted+=("$dir")
mount -t proc proc "$dir/proc" && mounted+=("$dir/proc")
mount -t sysfs -o ro sysfs "$dir/sys" && mounted+=("$dir/sys")
mount --rbind /dev "$dir/dev" && mount --make-rslave "$dir/dev" && mounted+=("$dir/dev")

# The source, as a clone of this branch.
git clone -q --bare --single-branch --branch "$(git rev-parse --abbrev-ref HEAD)" "$src" "$dir/tmp/src.git"
t=$(date +%s)
n=$(count_pkgs)
in_root 'apt-get update -q && apt-get install -y -q --no-install-recommends git ca-certificates &&
  git clone -q /tmp/src.git /root/orvik-agent' >"$out/source.log" 2>&1 || { tail -n 20 "$out/source.log"; exit 1; }
note "source (apt-get install git, git clone): $(secs "$t")s, $(($(count_pkgs) - n)) packages"

# run.sh: wait for the lines it prints, query with the first, then Ctrl+C.
t=$(date +%s)
n=$(count_pkgs)
set -m
in_root 'cd /root/orvik-agent && exec bash scripts/run.sh' >"$out/run.log" 2>&1 </dev/null &
run=$!
set +m
for _ in $(seq 1 1800); do
  grep -q ' info$' "$out/run.log" && break
  kill -0 $run 2>/dev/null || break
  sleep 1
done
if ! grep -q ' info$' "$out/run.log"; then
  tail -n 30 "$out/run.log"
  note "run.sh: no query lines after $(secs "$t")s"
  exit 1
fi
note "run.sh: query lines printed after $(secs "$t")s, $(($(count_pkgs) - n)) packages"
line=$(grep -m1 ' info$' "$out/run.log" | sed 's/^ *//')
if in_root "cd /root/orvik-agent && $line" >"$out/query.log" 2>&1; then
  note "query: ok: $(head -c 120 "$out/query.log")"
else
  note "query failed: $(tail -n 3 "$out/query.log")"
fi
kill -INT -- -$run
wait $run && rc=0 || rc=$?
note "run.sh after Ctrl+C: exit $rc, closing lines:"
while read -r l; do note "  $l"; done < <(tail -n 2 "$out/run.log")
grep -q 'msg="orvik-agent: stopping"' "$out/run.log" || note "run.sh: no stopping record after Ctrl+C"

if [ "${FRESH_TESTS:-1}" != 0 ]; then
  t=$(date +%s)
  n=$(count_pkgs)
  in_root 'cd /root/orvik-agent && bash scripts/test.sh' >"$out/test.log" 2>&1 </dev/null && rc=0 || rc=$?
  note "test.sh: $(secs "$t")s, exit $rc, $(($(count_pkgs) - n)) packages"
  note "test.sh $(grep -E '^times: ' "$out/test.log" | tail -n 1)"
  note "test.sh closing line: $(tail -n 1 "$out/test.log")"
fi

echo
echo "fresh-root: logs in $out"
printf '  %s\n' "${report[@]}"
