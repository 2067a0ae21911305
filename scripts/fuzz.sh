#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/fuzz_*.cpp) and runs them side by side,
# one per core, each with its seed corpus: fuzz/corpus/<target> in the tree
# plus seeds made at run time from real key files. First every target
# replays its past crashers (fuzz/regressions/<target>), which must pass.
#   scripts/fuzz.sh            $FUZZ_SECONDS (default 120) seconds per target
#   scripts/fuzz.sh --smoke    about 5 seconds per target
#   scripts/fuzz.sh [--smoke] name...   only the named targets
#   scripts/fuzz.sh --build    builds the targets and runs none
#   scripts/fuzz.sh --list-unlinked   writes fuzz/unlinked_sources.txt anew
# Exits non-zero when a build fails or a target finds a crash; the crashing
# inputs are kept under build/fuzz/artifacts. A crasher worth keeping goes
# into fuzz/regressions/<target>/ together with the fix.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${FUZZ_SECONDS:-120}
build_only=0
if [ "${1:-}" = "--smoke" ]; then
  seconds=${FUZZ_SECONDS:-5}
  shift
elif [ "${1:-}" = "--build" ]; then
  build_only=1
  shift
elif [ "${1:-}" = "--list-unlinked" ]; then
  build_only=list
  shift
fi

# libstdc++ 12's std::expected needs a compiler with C++20's conditionally
# trivial special members (clang 16); clang 16 does not yet say so in its
# feature macro, hence the define.
cxx=
for v in 19 18 17 16; do
  if command -v "clang++-$v" >/dev/null && [ -e "/usr/lib/llvm-$v/lib/clang" ]; then
    cxx=clang++-$v
    cc=clang-$v
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz: needs clang 16 or newer with libFuzzer (run scripts/deps.sh)" >&2
  exit 1
fi
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -D__cpp_concepts=202002L -Wno-macro-redefined"

bdir=build/fuzz
all=OFF
if [ "$build_only" = list ]; then
  bdir=build/fuzz-all
  all=ON
fi
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 6 ] && jobs=6
configure() {  # ORVIK_FUZZ_ALL_SOURCES
  cmake --preset fuzz -B "$bdir" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
    -DORVIK_FUZZ_ALL_SOURCES="$1" >/dev/null || { echo "fuzz: configure failed" >&2; exit 1; }
}
if [ ! -f "$bdir/build.ninja" ] || ! grep -q "CMAKE_CXX_COMPILER:.*=.*$cxx\$" "$bdir/CMakeCache.txt" 2>/dev/null; then
  rm -rf "$bdir"
  configure "$all"
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
build() { cmake --build "$bdir" --target "${targets[@]}" -j "$jobs" >"$bdir/fuzz-build.log" 2>&1; }
if ! build; then
  # The tree leaves out the sources fuzz/unlinked_sources.txt names; where a
  # change made a target need one of them, it is built again with all.
  if grep -q "undefined reference" "$bdir/fuzz-build.log" &&
    grep -q "^ORVIK_FUZZ_ALL_SOURCES:BOOL=OFF" "$bdir/CMakeCache.txt"; then
    echo "fuzz: a target needs a source fuzz/unlinked_sources.txt names; building all sources" \
      "(scripts/fuzz.sh --list-unlinked writes the list anew)" >&2
    configure ON
    build
  else
    false
  fi || { tail -n 40 "$bdir/fuzz-build.log"; echo "fuzz: build failed" >&2; exit 1; }
fi
[ "$build_only" = 1 ] && exit 0
if [ "$build_only" = list ]; then
  # The archive members each target's link takes (its link map), then every
  # library source whose object none of them takes.
  maps=$(mktemp -d)
  trap 'rm -rf "$maps"' EXIT
  for t in "${targets[@]}"; do
    link=$(cd "$bdir" && ninja -t commands "$t" | tail -n 1)
    link=${link#": && "}
    (cd "$bdir" && eval "${link% && :} -Wl,-Map=$maps/$t.map -o $maps/$t") >/dev/null 2>&1 ||
      { echo "fuzz: linking $t for its map failed" >&2; exit 1; }
  done
  {
    echo "# Product sources no fuzz target links: the fuzz build leaves them out."
    echo "# Written by scripts/fuzz.sh --list-unlinked."
    cat "$maps"/*.map | grep -oE '^liborv_[a-z]+\.a\([^)]*\)' | sort -u |
      awk -v root="$bdir/CMakeFiles/" 'NR == FNR { used[$0] = 1; next }
        { o = $0; sub("^" root, "", o); lib = o; sub(/\.dir\/.*/, "", lib); src = o
          sub(/^[a-z_]+\.dir\//, "", src); sub(/\.o$/, "", src); n = split(src, p, "/")
          if (!(("lib" lib ".a(" p[n] ".o)") in used) && src !~ /^gen\//) print src }' \
        - <(find "$bdir/CMakeFiles" -path '*/orv_*.dir/*' -name '*.o' | sort)
  } >fuzz/unlinked_sources.txt
  echo "fuzz: $(grep -vc '^#' fuzz/unlinked_sources.txt) sources in fuzz/unlinked_sources.txt"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Seeds: keys of every type and form from ssh-keygen.
keys="$work/keys"
mkdir -p "$keys"
for spec in "ed25519 0 -" "ecdsa 256 -" "ecdsa 384 PEM" "ecdsa 521 PKCS8" "rsa 1024 -" "rsa 1024 PEM" \
  "rsa 1024 PKCS8"; do
  set -- $spec
  name="$1$2$3"
  args=(-q -t "$1" -N '' -C seed -f "$keys/$name")
  [ "$2" != 0 ] && args+=(-b "$2")
  [ "$3" != - ] && args+=(-m "$3")
  ssh-keygen "${args[@]}" </dev/null >/dev/null 2>&1 || echo "fuzz: ssh-keygen $spec failed" >&2
done
/usr/bin/python3 - "$keys" "$work/seeds" <<'PY'
import base64, os, struct, sys
keys, out = sys.argv[1], sys.argv[2]
def s(b): return struct.pack(">I", len(b)) + b
def put(target, name, data):
    d = os.path.join(out, target); os.makedirs(d, exist_ok=True)
    open(os.path.join(d, name), "wb").write(data)
for f in sorted(os.listdir(keys)):
    p = os.path.join(keys, f)
    if f.endswith(".pub"):
        line = open(p, "rb").read()
        put("fuzz_authkey", f, line)
        t, b64 = line.split()[:2]
        blob = base64.b64decode(b64)
        put("fuzz_pubkey", f + ".blob", blob)
        alg = b"rsa-sha2-256" if t == b"ssh-rsa" else t
        put("fuzz_pubkey", f + ".sig", s(blob) + s(alg) + s(s(alg) + s(bytes(64))) + b"data")
    else:
        text = open(p, "rb").read()
        put("fuzz_keyfile", f, text)
        body = b"".join(l for l in text.splitlines() if not l.startswith(b"-----"))
        put("fuzz_keyfile", f + ".bin", base64.b64decode(body))
PY

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
mkdir -p "$bdir/artifacts"

# One target: its regressions once, then fuzzing from its corpus. Prints one
# result line; the exit status says whether it held.
fuzz_one() {  # target
  local t=$1 corpus="$work/corpus/$1" log="$bdir/$1.log"
  mkdir -p "$corpus"
  [ -d "$work/seeds/$t" ] && cp "$work/seeds/$t"/* "$corpus"/
  [ -d "fuzz/corpus/$t" ] && cp -r "fuzz/corpus/$t"/. "$corpus"/
  if [ -d "fuzz/regressions/$t" ] && ls "fuzz/regressions/$t"/* >/dev/null 2>&1; then
    if ! "$bdir/fuzz/$t" -timeout=10 -rss_limit_mb=2048 "fuzz/regressions/$t"/* >"$log" 2>&1; then
      tail -n 40 "$log"
      echo "fuzz: $t FAILED on a kept regression input (fuzz/regressions/$t, log $log)" >&2
      return 1
    fi
  fi
  if "$bdir/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -artifact_prefix="$root/$bdir/artifacts/$t-" "$corpus" >"$log" 2>&1; then
    echo "fuzz: $t ${seconds}s: $(grep -E "^(#[0-9]+|Done)" "$log" | tail -n 1)"
  else
    tail -n 40 "$log"
    echo "fuzz: $t FAILED (inputs in $bdir/artifacts, log $log)" >&2
    return 1
  fi
}

# Side by side, as many at once as there are cores (at most the build's cap).
status=0
running=0
pids=()
for t in "${targets[@]}"; do
  fuzz_one "$t" &
  pids+=($!)
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
