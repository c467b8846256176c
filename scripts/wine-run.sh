#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix:
#   wine-run.sh PREFIX PROGRAM.exe [ARGS...]
#   wine-run.sh PREFIX --prepare       only makes the prefix (the test command
#                                      makes it while it compiles)
# The prefix is created on first use (several seconds), under a lock so that
# tests started side by side do not build it twice.
# When standard output is a pipe (ctest, a script's $(...)), the program's
# output goes to files that are shown once it has ended: a process it
# started that outlives it (a Windows child holding an inherited handle)
# then cannot keep the reader waiting for the pipe to close. On a terminal,
# or with QOR_WINE_LIVE=1 (a test of the program's own handling of a closed
# pipe), the output is live.
set -euo pipefail
prefix=$(realpath -m "$1")
shift
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
mkdir -p "$prefix"
if [ ! -f "$prefix/.qor-ready" ]; then
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -f "$prefix/.qor-ready" ]; then
    "$wine" wineboot -i >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w || true
    touch "$prefix/.qor-ready"
  fi
  exec 9>&-
fi
[ "${1:-}" != --prepare ] || exit 0
# Wine's server, when a program starts it, ends as soon as its last program
# has: the next program may then connect while it is going away, and end at
# once ("wine client error: recvmsg: Connection reset by peer", or status 1
# and nothing printed, seen under load). Started here first, it stays for
# 60 s after its last program, so that programs run one after another (a
# test suite's) keep the one server; and its own messages go to a log in
# the prefix rather than to whichever program started it. When one runs
# already, this returns at once.
/usr/lib/wine/wineserver -p60 </dev/null >/dev/null 2>>"$prefix/wineserver.log" || true
if [ ! -p /dev/stdout ] || [ "${QOR_WINE_LIVE:-}" = 1 ]; then
  exec "$wine" "$@"
fi
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
"$wine" "$@" >"$out" 2>"$err" || status=$?
cat "$out"
cat "$err" >&2
exit $status
