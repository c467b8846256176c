#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test: the
# native tests, then the Windows binaries under Wine. Ends with one line
# "N passed, N failed" over both builds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" all

passed=0
failed=0
status=0
for build in linux windows; do
  echo "== tests: $build =="
  log=$(mktemp)
  if ! ctest --test-dir "$root/build/$build" --output-on-failure 2>&1 | tee "$log"; then
    status=1
  fi
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -z "$line" ]; then
    echo "ctest for $build printed no summary" >&2
    status=1
  else
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    failed=$((failed + f))
    passed=$((passed + t - f))
  fi
  rm -f "$log"
done
[ "$failed" -eq 0 ] || status=1
echo
echo "$passed passed, $failed failed"
exit $status
