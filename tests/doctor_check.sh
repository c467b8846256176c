#!/usr/bin/env bash
# Runs sync_prompt_doctor as a user would and checks its exit status, its
# output and that it wrote nothing.
#   doctor_check.sh PROGRAM [EMULATOR...]
set -u
program=$(realpath "$1")
shift
emulator=("$@")
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "doctor_check: $*" >&2
  failures=$((failures + 1))
}

# A bad command line: the usage line and 2.
"${emulator[@]}" "$program" --bogus >"$work/out" 2>"$work/err"
[ $? -eq 2 ] || fail "a bad option did not exit with 2"
grep -q '^usage: sync_prompt_doctor ' "$work/err" || fail "no usage line for a bad option"

# A home that does not exist yet: diagnosed, and not created.
home="$work/home"
QOR_HOME="$home" "${emulator[@]}" "$program" --agent owl >"$work/out" 2>"$work/err"
[ $? -eq 0 ] || fail "the diagnosis of a fresh home did not exit with 0: $(cat "$work/err")"
grep -q '^Verdict: ' "$work/out" || fail "no verdict line: $(cat "$work/out")"
! grep -q $'\r' "$work/out" || fail "a CR in the text report"
[ ! -e "$home" ] || fail "the diagnosis created the home"

QOR_HOME="$home" "${emulator[@]}" "$program" --agent owl --format json >"$work/out" 2>"$work/err"
[ $? -eq 0 ] || fail "the JSON diagnosis did not exit with 0"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["ran"] and d["agents"][0]["id"]=="owl"' "$work/out" ||
  fail "the JSON report does not read back: $(head -c 300 "$work/out")"
# Kept for the test command's check against the published schema.
if [ -n "${QOR_JSON_LINES_DIR:-}" ]; then
  python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), ensure_ascii=False))' "$work/out" \
    >>"$QOR_JSON_LINES_DIR/doctor-check-$$.jsonl"
fi

# A report that cannot be written: one line on standard error, and not 0, in
# both formats (natively, where /dev/full is).
if [ ${#emulator[@]} -eq 0 ] && [ -w /dev/full ]; then
  for format in text json; do
    QOR_HOME="$home" "$program" --agent owl --format $format >/dev/full 2>"$work/err"
    status=$?
    [ $status -ne 0 ] || fail "an unwritable report ($format) exited with 0"
    [ "$(cat "$work/err")" = "error: cannot write the report to standard output" ] ||
      fail "no one-line reason for an unwritable report ($format): $(cat "$work/err")"
  done
fi

# No variable that names a home (natively only: Wine sets its own).
if [ ${#emulator[@]} -eq 0 ]; then
  env -i "$program" >"$work/out" 2>"$work/err"
  [ $? -eq 2 ] || fail "without a home the exit status was not 2"
  grep -q '^Home: none can be resolved: HOME must be set' "$work/out" || fail "no reason without a home: $(cat "$work/out")"
fi

if [ $failures -eq 0 ]; then echo "doctor_check: all passed"; fi
exit $((failures > 0))
