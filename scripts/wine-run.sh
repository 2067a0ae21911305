#!/usr/bin/env bash
# Runs one Windows program under Wine in a fresh, private prefix, and passes its
# exit status on. Used by CTest for the cross-built test programs and by the
# integration tests. Each run gets its own WINEPREFIX so that runs never share state.
#
# Wine's crash debugger is switched off: with it, a program that dies of an
# unhandled exception ends with status 0 and a crashing test would pass.
# Without it the status is the exception code's low byte (5 for an access
# violation). ORV_WINE_DEBUGGER=1 brings the debugger's backtrace back, for
# looking into a crash by hand (the status is then not to be trusted).
set -u
prefix=$(mktemp -d "${TMPDIR:-/tmp}/orv-wine.XXXXXX")
export WINEPREFIX="$prefix"
export WINEDEBUG=${WINEDEBUG:--all}
overrides=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
if [ "${ORV_WINE_DEBUGGER:-0}" != 1 ]; then
  overrides="${overrides:+$overrides;}winedbg.exe=d"
fi
export WINEDLLOVERRIDES="$overrides"
# Every process of the prefix ends with the run: its wineserver, then
# whatever still names the prefix in its environment (lost its server).
cleanup() {
  local f p
  WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1
  for f in $(env -u WINEPREFIX grep -lzxF "WINEPREFIX=$prefix" /proc/[0-9]*/environ 2>/dev/null); do
    p=${f#/proc/}
    kill -KILL "${p%/environ}" 2>/dev/null
  done
  rm -rf "$prefix"
}
trap cleanup EXIT
# A time-out or interrupt of the caller ends the program too (through cleanup).
trap 'exit 143' TERM
trap 'exit 130' INT
wine "$@" <&0 &
pid=$!
wait "$pid"
rc=$?
exit $rc
