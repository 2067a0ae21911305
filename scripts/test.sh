#!/usr/bin/env bash
# The whole test run: installs what is missing, checks the source rules
# (layers, format), builds the Linux and the Windows targets (product code
# with warnings as errors), runs the unit tests (the Windows ones under Wine),
# the integration tests with real SSH clients, the unit tests under
# ThreadSanitizer (the threaded modules) and AddressSanitizer with UBSan,
# and a short fuzz smoke run.
# Exits non-zero when anything fails. The closing line counts test cases.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/deps.sh || { echo "dependency installation failed"; exit 1; }

passed=0
failed=0
status=0
phase=
phase_start=0
times=()
step() {
  end_phase
  phase=$*
  phase_start=$(date +%s)
  echo
  echo "=== $*"
}
end_phase() {
  if [ -n "$phase" ]; then times+=("$phase $(($(date +%s) - phase_start))s"); fi
  phase=
}
pass() { passed=$((passed + ${1:-1})); }
fail() { failed=$((failed + ${1:-1})); status=1; }

# Per-case counts from a ctest run's log: a GoogleTest program counts its own
# cases; a program that died before its summary counts as one failure.
count_ctest() {  # build dir
  local log=$1/Testing/Temporary/LastTest.log p f
  if [ ! -f "$log" ]; then fail; return; fi
  read -r p f < <(awk '
    /^[0-9]+\/[0-9]+ Testing: / { np = -1; nf = -1 }
    /^\[  PASSED  \] [0-9]+ tests?\./ { np = $4 }
    /^\[  FAILED  \] [0-9]+ tests?, listed below/ { nf = $4 }
    /^Test Passed\./ { p += (np >= 0 ? np : 1) }
    /^Test Failed\./ { if (np > 0) p += np; f += (nf > 0 ? nf : 1) }
    END { print p + 0, f + 0 }' "$log")
  pass "$p"
  [ "$f" -gt 0 ] && fail "$f"
  return 0
}

build() {  # preset [target...]
  local preset=$1
  shift
  { [ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null; } &&
    cmake --build --preset "$preset" -j "$jobs" ${1:+--target "$@"}
}

unit_tests() {  # preset jobs
  rm -f "build/$1/Testing/Temporary/LastTest.log"
  ctest --preset "$1" -j "$2" 2>&1 | tee "build/$1/ctest.log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  count_ctest "build/$1"
}

# The fuzz targets' build (clang, a tree of its own) needs nothing the other
# phases make, so it starts now at idle priority: it takes only the CPU time
# the builds and tests leave over, which the tests waiting on their peers
# leave plenty of, and the fuzz smoke run waits for it at the end.
fuzz_pid=
if [ -x scripts/fuzz.sh ]; then
  mkdir -p build
  idle=(chrt --idle 0)
  "${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
  # A process group of its own (set -m), so that an interrupted run ends it
  # too; not a session of its own (setsid), which would give it a scheduling
  # group of its own, with a full share of the CPU, where autogroups are on.
  set -m
  "${idle[@]}" bash -c 's=$(date +%s); bash scripts/fuzz.sh --build; rc=$?
    echo "fuzz build: $(($(date +%s) - s))s at idle priority, alongside the other phases"; exit $rc' \
    >build/fuzz-prebuild.log 2>&1 </dev/null &
  fuzz_pid=$!
  set +m
  trap '[ -n "$fuzz_pid" ] && kill -- -"$fuzz_pid" 2>/dev/null' EXIT
fi

step "source checks"
for c in layers format; do
  if bash scripts/check.sh "$c"; then pass; else fail; fi
done

step "host build"
if build host; then
  step "host unit tests"
  unit_tests host "$jobs"
else
  echo "host build failed"; fail
fi

step "windows build"
if build windows; then
  step "windows unit tests (Wine)"
  unit_tests windows 2
else
  echo "windows build failed"; fail
fi

step "integration tests"
export ORVIK_BIN="$root/build/host/orvik-agent"
export ORVIK_EXE="$root/build/windows/orvik-agent.exe"
export ORVIK_BUILD="$root/build/host"
if ls tests/test_*.py >/dev/null 2>&1; then
  # The test files start their own agents on ports of their own, so they run
  # side by side when pytest-xdist is there: one worker per core, at most 4,
  # since the Wine tests slow down sharply when more share the machine.
  par=()
  workers=$((jobs > 4 ? 4 : jobs))
  if [ "$workers" -gt 1 ] && /usr/bin/python3 -c 'import xdist' 2>/dev/null; then par=(-n "$workers"); fi
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "${par[@]}" tests 2>&1 | tee build/host/pytest.log
  rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ]; then status=1; fi
  line=$(grep -E '^[= ]*[0-9]+ (passed|failed)' build/host/pytest.log | tail -n 1)
  p=$(grep -oE '[0-9]+ passed' <<<"$line" | awk '{s+=$1} END {print s+0}')
  f=$(grep -oE '[0-9]+ (failed|errors?)' <<<"$line" | awk '{s+=$1} END {print s+0}')
  pass "${p:-0}"
  [ "${f:-0}" -gt 0 ] && fail "$f"
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ] && [ "${f:-0}" -eq 0 ]; then fail; fi
else
  echo "no integration tests"
fi

# The unit tests once more under sanitizers: ThreadSanitizer for the
# threaded modules, AddressSanitizer with UBSan for all of them. Each build
# takes minutes on 2 cores (tsan about 3.5), which the 15-minute budget of a
# 2-core machine cannot spare as the tests grow, so they run where there are
# 4 cores or more (CI's machine), or with ORVIK_TSAN=1 / ORVIK_ASAN=1; =0
# leaves one out.
sanitized() {  # preset variable what [target...]
  local preset=$1 var=$2 what=$3 on
  shift 3
  on=${!var:-auto}
  if [ "$on" = auto ]; then
    if [ "$jobs" -ge 4 ]; then on=1; else on=0; fi
  fi
  if [ "$on" = 0 ]; then
    step "$preset: left out ($jobs cores; $var=1 runs it: ctest --preset $preset)"
    return
  fi
  step "$preset build ($what)"
  if build "$preset" "$@"; then
    step "$preset unit tests"
    unit_tests "$preset" "$jobs"
  else
    echo "$preset build failed"; fail
  fi
}
sanitized tsan ORVIK_TSAN "ssh, orvagent, orvwin tests"
sanitized asan ORVIK_ASAN "every module's tests" orv_base_tests orv_sys_tests orv_proto_tests \
  orv_ssh_tests orv_win_tests orv_agent_tests orv_host_tests orv_cmd_tests

if [ -x scripts/fuzz.sh ]; then
  step "fuzz smoke"
  if [ -n "$fuzz_pid" ]; then
    # Its failure needs no report here: the smoke run builds again and says why.
    wait "$fuzz_pid"
    fuzz_pid=
    cat build/fuzz-prebuild.log
  fi
  if bash scripts/fuzz.sh --smoke; then pass; else fail; fi
fi
end_phase

echo
echo "times: ${times[*]/%/,}" | sed 's/,$//'
echo
echo "summary: $passed passed, $failed failed"
exit $status
