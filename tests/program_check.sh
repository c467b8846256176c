#!/usr/bin/env bash
# Runs sync_prompt_render several ways and checks its exit status and report.
#   program_check.sh native PROGRAM FAKE_GH_DIR
#   program_check.sh wine PROGRAM FAKE_GH_DIR WINE_RUN PREFIX
# "gh" is Debian's real gh (native), none, or the fake gh in FAKE_GH_DIR with
# a FAKE_GH_MODE. After every run no .tmpXXXXXX home may be left behind.
set -u
mode=$1 program=$(realpath "$2") fakegh=$(realpath "$3")
shift 3
emulator=("$@")
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "$mode" = wine ]; then
  temp_root="${emulator[1]}/drive_c/users"  # Wine's temporary folders live in the prefix
else
  export TMPDIR="$work/tmp"
  mkdir -p "$TMPDIR"
  temp_root=$TMPDIR
fi
leftovers() { find "$temp_root" -maxdepth 4 -name '.tmp??????' 2>/dev/null; }

# run NAME GH [ARGS...]: GH is real, none, or fake:MODE. Sets $status, $out, $err.
run() {
  local name=$1 gh=$2
  shift 2
  local env=()
  case $gh in
    real) ;;
    none) env=(PATH=/nonexistent) ;;
    fake:*)
      if [ "$mode" = wine ]; then
        env=("WINEPATH=Z:$fakegh" "FAKE_GH_MODE=${gh#fake:}")
      else
        env=("PATH=$fakegh" "FAKE_GH_MODE=${gh#fake:}")
      fi
      ;;
  esac
  [ "$mode" = wine ] && [ "$gh" = none ] && env=()  # Wine's own PATH has no gh
  current=$name
  env "${env[@]}" "${emulator[@]}" "$program" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
  # The same bytes on every platform: no CR before a line feed.
  if grep -q $'\r' "$work/out" "$work/err"; then fail "a carriage return in the report"; fi
  local left
  left=$(leftovers)
  if [ -n "$left" ]; then
    fail "a temporary home was left behind: $left"
    rm -rf $left
  fi
}

fail() {
  echo "FAIL [$current]: $*"
  echo "--- stdout ---"; echo "$out"; echo "--- stderr ---"; echo "$err"
  # What Wine's server said last (it ends a client it has lost track of
  # with status 1 and says so only there).
  if [ "$mode" = wine ] && [ -s "${emulator[1]}/wineserver.log" ]; then
    echo "--- wineserver.log (last lines) ---"; tail -n 20 "${emulator[1]}/wineserver.log"
  fi
  failures=$((failures + 1))
}
expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"; }
expect_out() { grep -qF -- "$1" <<<"$out" || fail "stdout lacks: $1"; }
expect_no_out() { ! grep -qF -- "$1" <<<"$out" || fail "stdout has: $1"; }

# How long gh (the stand-in, or with an argument that program) takes to start
# and end right now, measured by the stand-in from inside the build's own
# platform (under Wine for the Windows build).
start_ms() {
  if [ "$mode" = wine ]; then
    env "FAKE_GH_MODE=measure" "FAKE_GH_MEASURE_PROGRAM=${1:-}" "${emulator[@]}" "$fakegh/gh.exe" | tr -d '\r'
  else
    env "FAKE_GH_MODE=measure" "FAKE_GH_MEASURE_PROGRAM=${1:-}" "$fakegh/gh"
  fi
}
# fits_deadline NAME [PROGRAM]: true when gh answers well within the probe's
# 500 ms here and now; otherwise says why the run NAME is skipped.
fits_deadline() {
  local ms
  ms=$(start_ms "${2:-}")
  if [ -z "$ms" ] || [ "$ms" -gt 250 ]; then
    echo "skipped [$1]: machine too loaded to test a 500 ms deadline (stand-in took ${ms:-?} ms)"
    return 1
  fi
}

D=declined_fixture_delivers_nothing
E=enabled_fixture_delivers_nothing
U=unset_fixture_delivers_one_envelope_to_perch_spool
SKIP="skip: gh not installed on test runner (Unset render path requires gh present)"

if [ "$mode" = native ] && fits_deadline "default threads, real gh" "$(command -v gh)"; then
  run "default threads, real gh" real
  expect_status 0
  for c in $D $E $U; do expect_out "test $c ... ok"; done
  expect_out "test result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in "
  [ -z "$err" ] || fail "unexpected stderr"
fi

if fits_deadline "one thread, fake gh"; then
  run "one thread, fake gh" fake:ok --test-threads 1 --show-output
  expect_status 0
  [ "$(grep '^test ' <<<"$out" | head -n 3)" = "test $D ... ok
test $E ... ok
test $U ... ok" ] || fail "cases not in name order"
  expect_no_out "$SKIP"
  expect_out "3 passed; 0 failed"
fi

run "filter" fake:slow enabled
expect_status 0
expect_out "running 1 test"
expect_out "test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out"

run "no gh" none
expect_status 0
expect_out "3 passed; 0 failed"
expect_no_out "$SKIP"

run "no gh, show output" none --show-output $U
expect_status 0
expect_out "---- $U stdout ----
$SKIP"

run "gh answers after 700 ms" fake:slow
expect_status 101
expect_out "test $U ... FAILED"
expect_out "test $D ... ok"
expect_out "test $E ... ok"
expect_out "Unset + gh present must Deliver"
expect_out "  actual: NotDelivered
expected: Delivered"
expect_out "test result: FAILED. 2 passed; 1 failed;"

# A gh that never exits: the probe gives up after 500 ms, the scenarios' own
# check after 10 s (the unset case then skips); the program must end.
run "gh never exits" fake:hang
expect_status 0
expect_out "3 passed; 0 failed"

# A console that goes away: no death by signal, exit 101 after every case's
# guards ran (run() checks that no temporary home is left).
current="closed standard output"
if [ "$mode" = wine ]; then
  ( env "WINEPATH=Z:$fakegh" FAKE_GH_MODE=ok QOR_WINE_LIVE=1 "${emulator[@]}" "$program" 2>"$work/err"; echo $? >"$work/status" ) | head -c 1 >/dev/null
else
  ( env "PATH=$fakegh" FAKE_GH_MODE=ok "$program" 2>"$work/err"; echo $? >"$work/status" ) | head -c 1 >/dev/null
fi
status=$(cat "$work/status") out="" err=$(cat "$work/err")
expect_status 101
grep -q '^error: cannot write the report to standard output$' <<<"$err" || fail "no reason for the closed output: $err"
left=$(leftovers)
[ -z "$left" ] || { fail "a temporary home was left behind: $left"; rm -rf $left; }

# Reports a CI can read: JSON lines and a JUnit document, valid for their
# parsers, with the right counts, for a passing and a failing run.
run "json, passing" none --format json
expect_status 0
python3 - "$work/out" <<'PY' || fail "JSON lines do not parse or carry the wrong counts"
import json, sys
events = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
assert events[0] == {"type": "suite", "event": "started", "test_count": 3}, events[0]
assert [e["event"] for e in events if e["type"] == "test"].count("ok") == 3
end = events[-1]
assert end["type"] == "suite" and end["event"] == "ok" and end["passed"] == 3 and end["failed"] == 0, end
PY
run "junit, failing" fake:slow --format junit
expect_status 101
python3 - "$work/out" <<'PY' || fail "the JUnit document is not well-formed or has the wrong counts"
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
assert root.tag == "testsuites", root.tag
suite = root.find("testsuite")
assert suite.get("tests") == "3" and suite.get("failures") == "1", suite.attrib
failed = [c for c in suite.iter("testcase") if c.find("failure") is not None]
assert [c.get("name") for c in failed] == ["unset_fixture_delivers_one_envelope_to_perch_spool"], failed
assert "Unset + gh present must Deliver" in failed[0].find("failure").get("message")
PY
run "junit, passing" none --format junit
expect_status 0
python3 -c 'import sys, xml.etree.ElementTree as ET; s = ET.parse(sys.argv[1]).getroot().find("testsuite"); assert s.get("failures") == "0" and s.get("tests") == "3"' "$work/out" \
  || fail "the passing JUnit document is not well-formed"

run "bad command line" none --test-threads 0
expect_status 101
[ -z "$out" ] || fail "stdout not empty"
grep -q '^error: ' <<<"$err" || fail "no error line"

echo
if [ "$failures" -eq 0 ]; then
  echo "program checks ($mode): all passed"
  exit 0
fi
echo "program checks ($mode): $failures failed"
exit 1
