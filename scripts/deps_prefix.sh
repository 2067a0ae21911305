#!/usr/bin/env bash
# Fills the dependency prefix with what Debian 12 lacks, from the Debian mirror
# apt already uses (its dists/ and pool/ hold every release):
#   host/     libgpg-error 1.51 and libgcrypt 1.11.0 (ML-KEM-768, sntrup761),
#             static, built from Debian 13's source tarballs
#   mingw/    the same versions for the .exe: Debian 13's architecture-
#             independent mingw-w64 packages, unpacked
#   openssh10/ the OpenSSH 10 client from bookworm-backports, unpacked beside
#             (never over) the system's ssh; the integration tests use it
# Every file is checked against a SHA-256 from its release's index, and each
# index against the release's InRelease, whose signature gpgv checks with the
# system's Debian archive keyring. Each part is made once: a stamp naming what
# it holds lets later runs (and CI, which caches the prefix) skip it.
#   scripts/deps_prefix.sh [--run]   --run: only host/ (building and running)
# The prefix is ${XDG_CACHE_HOME:-$HOME/.cache}/orvik-agent/deps, where
# cmake/deps.cmake looks for it.
set -euo pipefail

gcrypt_ver=1.11.0
gpgerr_ver=1.51
ssh_ver=10.0p1

root=${XDG_CACHE_HOME:-$HOME/.cache}/orvik-agent/deps
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
mkdir -p "$root/downloads"

declare -A want=(
  [host]="libgpg-error $gpgerr_ver, libgcrypt $gcrypt_ver, static, no jitter entropy"
  [mingw]="libgpg-error-mingw-w64-dev $gpgerr_ver, libgcrypt-mingw-w64-dev $gcrypt_ver"
  [openssh10]="openssh-client $ssh_ver"
)
parts=(host)
[ "${1:-}" = --run ] || parts+=(mingw openssh10)
# The parts whose stamp does not name what they should hold.
missing() {
  local p
  for p in "${parts[@]}"; do
    [ -f "$root/$p/.stamp" ] && [ "$(cat "$root/$p/.stamp")" = "${want[$p]}" ] || echo "$p"
  done
}
[ -z "$(missing)" ] && exit 0

# One run at a time fills the prefix (helpers and CI jobs may start together);
# the others wait and then find it filled.
exec 9>"$root/.lock"
flock 9
mapfile -t todo < <(missing)
[ ${#todo[@]} -eq 0 ] && exit 0

# The mirror of the system's own release, as apt resolves its source lists.
. /etc/os-release
mirror=$(apt-get indextargets --no-release-info --format '$(SITE) $(RELEASE) $(COMPONENT)' |
  awk -v rel="$VERSION_CODENAME" '$2 == rel && $3 == "main" { print $1; exit }')
if [ -z "$mirror" ]; then
  echo "deps: no Debian mirror for $VERSION_CODENAME main in apt's source lists" >&2
  exit 1
fi
mirror=${mirror%/}

work=$(mktemp -d "$root/work.XXXXXX")
trap 'rm -rf "$work"' EXIT

fetch() {  # url file
  curl -fsS --retry 3 -o "$2.part" "$1" || { echo "deps: cannot fetch $1" >&2; return 1; }
  mv "$2.part" "$2"
}
sha_ok() { [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]; }

# A release's index, decompressed to stdout, after both checks.
index() {  # suite path (e.g. main/source/Sources.xz)
  local suite=$1 path=$2 rel=$work/$1.Release sum
  if [ ! -f "$rel" ]; then
    fetch "$mirror/dists/$suite/InRelease" "$work/$suite.InRelease"
    gpgv --quiet --keyring "$keyring" --output "$rel" "$work/$suite.InRelease" 2>/dev/null || {
      echo "deps: $suite's InRelease does not carry a good Debian archive signature" >&2
      return 1
    }
  fi
  sum=$(awk -v p="$path" '/^SHA256:/ { s = 1; next } /^[^ ]/ { s = 0 } s && $3 == p { print $1 }' "$rel")
  [ -n "$sum" ] || { echo "deps: $suite's Release lists no $path" >&2; return 1; }
  local f=$work/$suite.${path//\//_}
  [ -f "$f" ] || fetch "$mirror/dists/$suite/$path" "$f"
  sha_ok "$f" "$sum" || { echo "deps: $suite $path does not match its Release hash" >&2; return 1; }
  xz -dc "$f"
}

# A pool file, reused from downloads/ when it still matches.
pool_file() {  # pool-path sha256 -> prints the local file
  local out=$root/downloads/${1##*/}
  if [ ! -f "$out" ] || ! sha_ok "$out" "$2"; then
    fetch "$mirror/$1" "$out"
    sha_ok "$out" "$2" || { rm -f "$out"; echo "deps: $1 does not match its index" >&2; return 1; }
  fi
  echo "$out"
}

# "Filename SHA256" of a binary package whose version starts as wanted.
binary() {  # packages-index package version-prefix
  awk -v RS= -v pkg="$2" -v ver="$3" '
    { name = ""; v = ""; fn = ""; sum = ""
      n = split($0, l, "\n")
      for (i = 1; i <= n; i++) {
        if (l[i] ~ /^Package: /) name = substr(l[i], 10)
        else if (l[i] ~ /^Version: /) v = substr(l[i], 10)
        else if (l[i] ~ /^Filename: /) fn = substr(l[i], 11)
        else if (l[i] ~ /^SHA256: /) sum = substr(l[i], 9)
      }
      sub(/^[0-9]+:/, "", v)
      if (name == pkg && index(v, ver) == 1) { print fn, sum; exit }
    }' "$1"
}

# "Directory SHA256" of an orig tarball of a source package.
orig() {  # sources-index source-package tarball-name
  awk -v RS= -v pkg="$2" -v tar="$3" '
    { n = split($0, l, "\n"); name = ""; dir = ""; sum = ""; s = 0
      for (i = 1; i <= n; i++) {
        if (l[i] ~ /^Package: /) name = substr(l[i], 10)
        else if (l[i] ~ /^Directory: /) dir = substr(l[i], 12)
        else if (l[i] ~ /^Checksums-Sha256:/) s = 1
        else if (l[i] !~ /^ /) s = 0
        else if (s) { split(l[i], f, " "); if (f[3] == tar) sum = f[1] }
      }
      if (name == pkg && sum != "") { print dir, sum; exit }
    }' "$1"
}

need() {  # what description
  [ -n "$2" ] || { echo "deps: the index has no $1" >&2; exit 1; }
}

# Replaces a part in one step, so that a build never sees it half made.
place() {  # part staging-dir stamp
  echo "$3" >"$2/.stamp"
  rm -rf "$root/$1.old"
  [ -e "$root/$1" ] && mv "$root/$1" "$root/$1.old"
  mv "$2" "$root/$1"
  rm -rf "$root/$1.old"
}

build_host() {
  index trixie main/source/Sources.xz >"$work/Sources"
  local jobs dir sum e g
  jobs=$(nproc 2>/dev/null || echo 2)
  read -r dir sum < <(orig "$work/Sources" libgpg-error "libgpg-error_$gpgerr_ver.orig.tar.bz2") || true
  need "libgpg-error $gpgerr_ver source" "${sum:-}"
  e=$(pool_file "$dir/libgpg-error_$gpgerr_ver.orig.tar.bz2" "$sum")
  read -r dir sum < <(orig "$work/Sources" libgcrypt20 "libgcrypt20_$gcrypt_ver.orig.tar.bz2") || true
  need "libgcrypt $gcrypt_ver source" "${sum:-}"
  g=$(pool_file "$dir/libgcrypt20_$gcrypt_ver.orig.tar.bz2" "$sum")

  local stage=$root/host.new
  rm -rf "$stage"
  echo "deps: building libgpg-error $gpgerr_ver and libgcrypt $gcrypt_ver into $root/host"
  mkdir -p "$work/src"
  tar -xjf "$e" -C "$work/src"
  tar -xjf "$g" -C "$work/src"
  # Without the jitter entropy collector: its extra poll costs 2.4 ms of CPU
  # on every request for GCRY_VERY_STRONG_RANDOM, which ML-KEM makes for each
  # encapsulation, i.e. each login; the kernel's random source (getrandom)
  # stays the source of every level.
  # The staging folder's name stays in the libraries' config scripts only,
  # which the build does not use.
  if ! (cd "$work/src/libgpg-error-$gpgerr_ver" &&
    ./configure --prefix="$stage" --enable-static --disable-shared --with-pic --disable-nls \
      --disable-doc --disable-tests --disable-languages &&
    make -j "$jobs" && make install &&
    cd "$work/src/libgcrypt-$gcrypt_ver" &&
    ./configure --prefix="$stage" --enable-static --disable-shared --with-pic --disable-doc \
      --disable-jent-support --with-libgpg-error-prefix="$stage" &&
    make -j "$jobs" && make install) >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    echo "deps: building libgcrypt failed (above: the end of its log)" >&2
    exit 1
  fi
  place host "$stage" "${want[host]}"
}

unpack_debs() {  # part stamp file...
  local part=$1 stamp=$2 stage=$root/$1.new f
  shift 2
  rm -rf "$stage"
  mkdir -p "$stage"
  for f in "$@"; do dpkg-deb -x "$f" "$stage"; done
  place "$part" "$stage" "$stamp"
}

get_mingw() {
  # The architecture's index, as apt reads it: the release lists
  # architecture-independent packages there too (No-Support-for-Architecture-all),
  # and a mirror's binary-all index may lag behind its signed Release.
  local fn sum e g
  index trixie "main/binary-$(dpkg --print-architecture)/Packages.xz" >"$work/Packages-all"
  read -r fn sum < <(binary "$work/Packages-all" libgpg-error-mingw-w64-dev "$gpgerr_ver") || true
  need "libgpg-error-mingw-w64-dev $gpgerr_ver" "${sum:-}"
  e=$(pool_file "$fn" "$sum")
  read -r fn sum < <(binary "$work/Packages-all" libgcrypt-mingw-w64-dev "$gcrypt_ver") || true
  need "libgcrypt-mingw-w64-dev $gcrypt_ver" "${sum:-}"
  g=$(pool_file "$fn" "$sum")
  echo "deps: unpacking ${e##*/} and ${g##*/} into $root/mingw"
  unpack_debs mingw "${want[mingw]}" "$e" "$g"
}

get_openssh() {
  local arch fn sum f
  arch=$(dpkg --print-architecture)
  index bookworm-backports "main/binary-$arch/Packages.xz" >"$work/Packages-bpo"
  # Everything else it links is in Debian 12 (and installed with openssh-client).
  read -r fn sum < <(binary "$work/Packages-bpo" openssh-client "$ssh_ver") || true
  need "openssh-client $ssh_ver in bookworm-backports" "${sum:-}"
  f=$(pool_file "$fn" "$sum")
  echo "deps: unpacking ${f##*/} into $root/openssh10"
  unpack_debs openssh10 "${want[openssh10]}" "$f"
}

for p in "${todo[@]}"; do
  case $p in
    host) build_host ;;
    mingw) get_mingw ;;
    openssh10) get_openssh ;;
  esac
done
