#!/usr/bin/env bash
# Builds the C++ example agent against an installed qor_common and runs both
# example agents end to end, each in a fresh QOR_HOME:
#   run_examples.sh PREFIX OWLERY_BIN
# PREFIX is where `cmake --install` put the package; OWLERY_BIN the owlery
# program the senders and the Python agent run. Prints one line when all
# went as expected; otherwise what differed, with the agents' output, and
# exits with 1 (2 for a bad command line). Every wait has a deadline.
# shellcheck disable=SC2016 # the inner scripts in single quotes expand their own arguments
set -euo pipefail
if [ $# -ne 2 ] || [ ! -d "$1" ] || [ ! -x "$2" ]; then
  echo "usage: run_examples.sh PREFIX OWLERY_BIN (an install prefix and the owlery program)" >&2
  exit 2
fi
prefix=$(cd "$1" && pwd)
owlery=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
# On the way out, an agent this script started and left running (after a
# failure) is asked to stop, so that it ends its listener too, and killed
# when it does not within 15 s.
cleanup() {
  local pid status
  for pid in $(jobs -p); do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $(jobs -p); do
    status=0
    wait_exit "$pid" 15 || status=$?
    [ "$status" -ne 124 ] || kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# fail WHAT [FILE...]: says what went wrong, shows the files, ends with 1.
fail() {
  echo "run_examples: $1" >&2
  shift
  local f
  for f in "$@"; do
    [ -f "$f" ] || continue
    echo "--- $(basename "$f"):" >&2
    cat "$f" >&2
  done
  exit 1
}

# fresh_home NAME: a new, empty QOR_HOME for one run.
fresh_home() {
  QOR_HOME="$work/home-$1"
  mkdir -m 700 "$QOR_HOME"
  export QOR_HOME
}

# wait_for FILE REGEX SECONDS: until a line of FILE matches (grep -E).
wait_for() {
  timeout "$3" bash -c 'until grep -qE -- "$1" "$0" 2>/dev/null; do sleep 0.1; done' "$1" "$2"
}

# send EXPECTED ARGS...: owlery send, which must print EXPECTED ("live|spooled" allowed).
send() {
  local expected=$1 out
  shift
  out=$(timeout 30 "$owlery" send "$@" 2>"$work/send.err") || fail "owlery send $* failed ($?)" "$work/send.err"
  grep -qxE -- "$expected" <<<"$out" || fail "owlery send $* printed \"$out\", not $expected" "$work/send.err"
}

# wait_exit PID SECONDS: the process's exit status, or 124 when it is still there at the deadline.
wait_exit() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 124
    sleep 0.1
  done
  local status=0
  wait "$1" || status=$?
  return "$status"
}

# same_lines WHAT EXPECTED_FILE GOT_FILE OUTPUT...: the two files hold the same lines.
same_lines() {
  local what=$1 expected=$2 got=$3
  shift 3
  diff -u "$expected" "$got" >"$work/diff" || fail "$what: the output differs from what was expected" "$work/diff" "$@"
}

# ---- the Python agent -------------------------------------------------------

python_agent=("python3" "$here/python_agent/agent.py" --owlery "$owlery")

# A row spooled before it starts and two messages live, each acknowledged
# once acted on (the senders are told live only then); --max-messages 3
# ends it once it has acted on three.
fresh_home python
send spooled --agent py --from alice --body $'spooled first\nsecond line'
"${python_agent[@]}" --agent py --max-messages 3 >"$work/py.out" 2>"$work/py.err" &
py=$!
wait_for "$work/py.out" '^message from alice: ' 30 || fail "the Python agent did not act on the spool row" "$work/py.out" "$work/py.err"
send 'live|spooled' --agent py --from bob --body $'live second\nmore'
send 'live|spooled' --agent py --body "live third"
status=0
wait_exit "$py" 30 || status=$?
[ "$status" -eq 0 ] || fail "the Python agent ended with $status after three messages, not 0" "$work/py.out" "$work/py.err"
sed -E 's/^(listening as py on) (127\.0\.0\.1:[0-9]+) \(pid [0-9]+\)$/\1 ADDRESS/' "$work/py.out" >"$work/py.got"
printf '%s\n' "listening as py on ADDRESS" "message from alice: spooled first" "message from bob: live second" \
  "message from (no sender): live third" >"$work/py.expected"
same_lines "the Python agent" "$work/py.expected" "$work/py.got" "$work/py.out" "$work/py.err"
[ "$(SQL_SPOOL="$QOR_HOME/owlery/py/spool.db" python3 -c 'import os, sqlite3
print(sqlite3.connect(os.environ["SQL_SPOOL"]).execute("SELECT COUNT(*) FROM messages WHERE delivered = 0").fetchone()[0])')" = 0 ] ||
  fail "the spool row the Python agent acknowledged is not marked delivered" "$work/py.out" "$work/py.err"

# Ctrl-C (SIGINT) ends it and its listener: the exit status is the listener's 0.
fresh_home python-stop
"${python_agent[@]}" --agent py >"$work/py2.out" 2>"$work/py2.err" &
py=$!
wait_for "$work/py2.out" '^listening as py on ' 30 || fail "the Python agent did not start listening" "$work/py2.out" "$work/py2.err"
listener_pid=$(sed -nE 's/^listening as py on .* \(pid ([0-9]+)\)$/\1/p' "$work/py2.out")
send 'live|spooled' --agent py --from carol --body "before the stop"
wait_for "$work/py2.out" '^message from carol: before the stop$' 30 || fail "the Python agent missed a message" "$work/py2.out" "$work/py2.err"
kill -INT "$py"
status=0
wait_exit "$py" 30 || status=$?
[ "$status" -eq 0 ] || fail "the Python agent ended with $status after SIGINT, not 0" "$work/py2.out" "$work/py2.err"
! kill -0 "$listener_pid" 2>/dev/null || fail "the listener (pid $listener_pid) outlived the Python agent" "$work/py2.out"
send spooled --agent py --body "after the stop"

# A spool row printed but not marked (another writer holds the spool past
# the listener's 5 s wait) comes again, with the same spool_id, at the next
# start: the agent's --state skips it there.
fresh_home python-restart
send spooled --agent py --from dave --body "printed, not marked"
python3 -c 'import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN EXCLUSIVE")
open(sys.argv[2], "w").close()
time.sleep(120)' "$QOR_HOME/owlery/py/spool.db" "$work/held" &
holder=$!
timeout 30 bash -c 'until [ -e "$0" ]; do sleep 0.1; done' "$work/held" || fail "the spool could not be held"
status=0
timeout 60 "${python_agent[@]}" --agent py --state "$work/py.state" --max-messages 1 >"$work/py3.out" 2>"$work/py3.err" ||
  status=$?
[ "$status" -eq 0 ] || fail "the Python agent ended with $status, not 0, after one message" "$work/py3.out" "$work/py3.err"
kill -TERM "$holder"
wait_exit "$holder" 30 || true
"${python_agent[@]}" --agent py --state "$work/py.state" --max-messages 1 >"$work/py4.out" 2>"$work/py4.err" &
py=$!
wait_for "$work/py4.err" '^agent: skipped a copy of a message seen before \(spool #1\)$' 30 ||
  fail "the Python agent did not skip the spool row it had seen before the restart" "$work/py4.out" "$work/py4.err" "$work/py3.out" "$work/py3.err"
send 'live|spooled' --agent py --body "after the restart"
status=0
wait_exit "$py" 30 || status=$?
[ "$status" -eq 0 ] || fail "the restarted Python agent ended with $status, not 0" "$work/py4.out" "$work/py4.err"
sed -E 's/^(listening as py on) (127\.0\.0\.1:[0-9]+) \(pid [0-9]+\)$/\1 ADDRESS/' "$work/py3.out" "$work/py4.out" >"$work/py34.got"
printf '%s\n' "listening as py on ADDRESS" "message from dave: printed, not marked" "listening as py on ADDRESS" \
  "message from (no sender): after the restart" >"$work/py34.expected"
same_lines "the Python agent across a restart" "$work/py34.expected" "$work/py34.got" "$work/py3.out" "$work/py3.err" \
  "$work/py4.out" "$work/py4.err"

# Killed at random points over a backlog and live sends, and started again:
# every message is acted on at least once, and its listener ends with it.
timeout 300 python3 "$here/python_agent/crash_test.py" --owlery "$owlery" >"$work/crash.out" 2>&1 ||
  fail "the Python agent's crash test failed" "$work/crash.out"
cat "$work/crash.out"

# ---- the C++ agent ----------------------------------------------------------

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
timeout 600 cmake -S "$here/cpp_agent" -B "$work/cpp" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$work/cpp-build.log" 2>&1 || fail "configuring the C++ example failed" "$work/cpp-build.log"
timeout 600 cmake --build "$work/cpp" >>"$work/cpp-build.log" 2>&1 || fail "building the C++ example failed" "$work/cpp-build.log"
cpp_agent="$work/cpp/cpp_agent"

# --max-messages 1: the spool row that waits, then it stops by itself.
fresh_home cpp-max
send spooled --agent cpp --from alice --body $'spooled\tfirst\nline'
status=0
timeout 30 "$cpp_agent" --agent cpp --max-messages 1 >"$work/cpp1.out" 2>"$work/cpp1.err" || status=$?
[ "$status" -eq 0 ] || fail "the C++ agent ended with $status, not 0, after one message" "$work/cpp1.out" "$work/cpp1.err"
sed -E 's/^listening on 127\.0\.0\.1:[0-9]+ \(pid [0-9]+\)$/listening on ADDRESS/' "$work/cpp1.out" >"$work/cpp1.got"
printf '%s\n' "listening on ADDRESS" 'message from alice (spool #1): spooled\x09first\nline' >"$work/cpp1.expected"
same_lines "the C++ agent with --max-messages 1" "$work/cpp1.expected" "$work/cpp1.got" "$work/cpp1.out" "$work/cpp1.err"

# Live messages, then SIGINT. The C++ example keeps no memory of what it
# saw: a message that a loaded machine delays past the sender's 2 s comes
# from the spool too, so the lines are compared without their source, once each.
fresh_home cpp-live
"$cpp_agent" --agent cpp --seconds 120 >"$work/cpp2.out" 2>"$work/cpp2.err" &
cpp=$!
wait_for "$work/cpp2.out" '^listening on ' 30 || fail "the C++ agent did not start listening" "$work/cpp2.out" "$work/cpp2.err"
head -n 1 "$work/cpp2.out" | grep -qE '^listening on 127\.0\.0\.1:[0-9]+ \(pid [0-9]+\)$' ||
  fail "the C++ agent's first line is not its address" "$work/cpp2.out"
send 'live|spooled' --agent cpp --from bob --body "live one"
send 'live|spooled' --agent cpp --body $'live two\nwith a second line'
wait_for "$work/cpp2.out" '^message from \(no sender\) \((live|spool #[0-9]+)\): live two' 30 ||
  fail "the C++ agent missed a message" "$work/cpp2.out" "$work/cpp2.err"
kill -INT "$cpp"
status=0
wait_exit "$cpp" 30 || status=$?
[ "$status" -eq 0 ] || fail "the C++ agent ended with $status after SIGINT, not 0" "$work/cpp2.out" "$work/cpp2.err"
sed -E '1d; s/ \((live|spool #[0-9]+)\): /: /' "$work/cpp2.out" | sort -u >"$work/cpp2.got"
printf '%s\n' 'message from (no sender): live two\nwith a second line' "message from bob: live one" | sort >"$work/cpp2.expected"
same_lines "the C++ agent" "$work/cpp2.expected" "$work/cpp2.got" "$work/cpp2.out" "$work/cpp2.err"

# The time limit ends it with 0 when nothing comes.
fresh_home cpp-limit
status=0
timeout 30 "$cpp_agent" --agent cpp --seconds 1 >"$work/cpp3.out" 2>"$work/cpp3.err" || status=$?
[ "$status" -eq 0 ] || fail "the C++ agent ended with $status at its time limit, not 0" "$work/cpp3.out" "$work/cpp3.err"

echo "run_examples: the Python and the C++ agents took their messages end to end (C++ built against $prefix)"
