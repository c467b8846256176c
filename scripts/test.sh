#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#  - the native tests (one ctest entry per test, four at a time), then the
#    Windows binaries under Wine (one entry per suite, two at a time) while
#    the sanitizer trees compile; the suites that measure time run alone;
#  - the sanitizer builds and their tests (AddressSanitizer +
#    UndefinedBehaviorSanitizer, whose tests run while the ThreadSanitizer
#    tree compiles; ThreadSanitizer), scripts/sanitize.sh;
#  - a short run of the fuzz targets, side by side, scripts/fuzz.sh.
# Ends with a table of its phases and their wall times, then one line
# "N passed, N failed" over all of them.
#
#   test.sh --quick   the inner loop: builds the Linux tree only and runs
#                     the tests labelled fast, two at a time
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
case ${1:-} in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: test.sh [--quick]" >&2; exit 2 ;;
esac
# Each phase's wall time, for the table at the end.
# shellcheck source=lib/phases.sh
. "$root/scripts/lib/phases.sh"
total_start=$SECONDS

if [ $quick -eq 1 ]; then
  "$root/scripts/deps.sh"
  "$root/scripts/build.sh" linux
  cd "$root"
  exec ctest --preset linux -L fast -j2
fi

phase "installs for linux (deps.sh)" "$root/scripts/deps.sh" linux

# The rest of the installs (MinGW, Wine, clang: mostly downloading and
# unpacking) and then Wine's prefix for the Windows tests (mostly waiting)
# go on beside the Linux build.
beside_log=$(mktemp)
(
  if ! phase "installs, the rest (beside)" "$root/scripts/deps.sh"; then
    echo "test.sh: installing failed"
    exit 1
  fi
  prepare_wine() { bash "$root/scripts/wine-run.sh" "$root/build/windows/wineprefix" --prepare >/dev/null 2>&1; }
  phase "Wine prefix (beside)" prepare_wine || true
) >"$beside_log" 2>&1 &
beside_pid=$!
linux_rc=0
phase "build linux" "$root/scripts/build.sh" linux || linux_rc=$?
beside_rc=0
wait "$beside_pid" || beside_rc=$?
grep -v '^phase ' "$beside_log" || true
phases_from "$beside_log"
rm -f "$beside_log"
[ "$linux_rc" -eq 0 ] && [ "$beside_rc" -eq 0 ] || exit 1
phase "build windows" "$root/scripts/build.sh" windows

passed=0
failed=0
status=0

# Each ctest run writes its results here as JUnit XML (--output-junit).
results=$(mktemp -d)

# count_junit FILE: adds the results ctest wrote to FILE to the counts, as
# ctest's own summary counts them: a test that skipped itself passed, a
# disabled one is not counted, and one that could not run (its program
# missing, a fixture it needs failed) failed, though the file lists it
# among the skipped.
count_junit() {
  local counts
  if [ ! -s "$1" ]; then
    echo "test.sh: ctest wrote no results to $1" >&2
    status=1
    return
  fi
  if ! counts=$(python3 - "$1" 2>&1 <<'PY'
import sys
import xml.etree.ElementTree as ET

passed = failed = 0
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    status = case.get("status")
    skipped = case.find("skipped")
    if status == "disabled":
        continue
    if status == "run" or (status == "notrun" and skipped is not None
                           and skipped.get("message", "").startswith("SKIP_")):
        passed += 1
    else:
        failed += 1
print(passed, failed)
PY
  ); then
    echo "test.sh: ctest's results in $1 do not read: ${counts##*$'\n'}" >&2
    status=1
    return
  fi
  passed=$((passed + ${counts% *}))
  failed=$((failed + ${counts#* }))
}

# count_lines LOG GOOD BAD: adds the lines of LOG matching GOOD to the passed
# and those matching BAD to the failed.
count_lines() {
  local good bad
  good=$(grep -cE "$2" "$1" || true)
  bad=$(grep -cE "$3" "$1" || true)
  passed=$((passed + good))
  failed=$((failed + bad))
}

# Natively four entries at a time: the tests mostly wait (on peers and
# deadlines), and the suites that measure time still run alone.
echo "== tests: linux =="
cd "$root"
# The tests keep the JSON the programs print here; it is checked against the
# published schemas at the end.
export QOR_JSON_LINES_DIR="$results/json"
mkdir -p "$QOR_JSON_LINES_DIR"
phase "tests linux" ctest --preset linux -j 4 --output-junit "$results/linux.xml" || status=1
count_junit "$results/linux.xml"

# The Wine tests mostly wait (Wine's own start, the tests' peers): they run
# while the sanitizer trees compile, and their output is shown once done.
echo "== tests: windows (beside the sanitizer builds) =="
wine_log=$(mktemp)
wine_start=$SECONDS
(ctest --preset windows -j 2 --output-junit "$results/windows.xml" >"$wine_log" 2>&1; echo "ctest exit $?" >>"$wine_log") &
wine_pid=$!

# The explorer's short run (fixed seeds, then fresh ones for 30 s; its long
# run: docs/explorer.md) mostly waits on the programs too: it runs beside
# them, and its verdict does not depend on the load (its bounds are the
# programs' own deadlines, with room).
explorer_log=$(mktemp)
explorer_start=$SECONDS
(
  explore() {
    python3 "$root/tools/explorer.py" --owlery "$root/build/linux/owlery" \
      --doctor "$root/build/linux/sync_prompt_doctor" "$@"
  }
  rc=0
  explore --seed 1,2,3,4,5,6,7,8 && explore --schedules 40 --seconds 30 --shrink-seconds 60 || rc=$?
  echo "phase explorer (beside): $((SECONDS - explorer_start)) s"
  echo "explorer exit $rc"
) >"$explorer_log" 2>&1 &
explorer_pid=$!

# tally_sanitize LOG: counts what a sanitize.sh run printed into LOG.
tally_sanitize() {
  count_lines "$1" '^sanitize \[.*\]: clean' '^sanitize( \[.*\])?: .*FAILED|build failed|not run'
  phases_from "$1"
  rm -f "$1"
}
# sanitize PART TREE: runs that part of sanitize.sh (build, run) for that
# tree, shown as it goes, and counts it.
sanitize() {
  echo "== sanitizers: $1 $2 =="
  local log
  log=$(mktemp)
  bash "$root/scripts/sanitize.sh" "$1" "$2" 2>&1 | tee "$log" || status=1
  tally_sanitize "$log"
}

sanitize build asan

# The AddressSanitizer tests mostly wait (22 CPU-s in 26 s): they run while
# the ThreadSanitizer tree compiles, and their output is shown once done.
asan_run_log=$(mktemp)
bash "$root/scripts/sanitize.sh" run asan >"$asan_run_log" 2>&1 &
asan_run_pid=$!
sanitize build tsan
echo "== sanitizers: run asan (beside the tsan build) =="
wait "$asan_run_pid" || status=1
cat "$asan_run_log"
tally_sanitize "$asan_run_log"

wait "$wine_pid" || true
echo "== tests: windows =="
phase_done "tests windows (beside)" "$wine_start"
cat "$wine_log"
grep -q '^ctest exit 0$' "$wine_log" || status=1
count_junit "$results/windows.xml"
rm -f "$wine_log"

sanitize run tsan

echo "== fuzzing (20 s, the targets side by side) =="
log=$(mktemp)
bash "$root/scripts/fuzz.sh" 20 2>&1 | tee "$log" || status=1
count_lines "$log" '^fuzz .*no finding' '^fuzz .*FOUND'
phases_from "$log"
rm -f "$log"

echo "== the JSON the programs printed, against docs/schema =="
if phase "JSON schemas" python3 "$root/tests/json_schema_check.py" "$root/docs/schema" "$QOR_JSON_LINES_DIR"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi
rm -rf "$results"

wait "$explorer_pid" || true
echo "== the explorer: random owlery states and schedules =="
grep -v '^phase ' "$explorer_log" || true
phases_from "$explorer_log"
if grep -q '^explorer exit 0$' "$explorer_log"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi
rm -f "$explorer_log"

echo
echo "== where the time went =="
phase_table "$total_start"

[ "$failed" -eq 0 ] || status=1
echo
echo "$passed passed, $failed failed"
exit $status
