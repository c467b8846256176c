# Wall times of a script's phases, sourced by the scripts that report them
# (test.sh, sanitize.sh, fuzz.sh). Each phase prints one line,
# "phase NAME: N s", which the test command reads back from the logs of the
# scripts it runs (phases_from), and is kept in QOR_PHASES ("NAME|N") for
# the table that phase_table prints.
# shellcheck shell=bash

QOR_PHASES=()

# phase NAME COMMAND...: runs COMMAND, then notes its wall time, whether it
# passed or not; returns COMMAND's status.
phase() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  phase_done "$name" "$start"
  return $rc
}

# phase_done NAME START: notes a phase that began at START ($SECONDS then),
# for one that is not a single command (work left running in the
# background, waited for later).
phase_done() {
  local seconds=$((SECONDS - $2))
  echo "phase $1: $seconds s"
  QOR_PHASES+=("$1|$seconds")
}

# phases_from LOG: notes the phases another script printed into LOG.
phases_from() {
  local line
  while IFS= read -r line; do
    QOR_PHASES+=("$(sed -E 's/^phase (.*): ([0-9]+) s$/\1|\2/' <<<"$line")")
  done < <(grep -E '^phase .*: [0-9]+ s$' "$1" || true)
}

# phase_table START: the table of the phases noted so far, and the time
# since START ($SECONDS then) as "all".
phase_table() {
  local p
  printf '%-32s %6s\n' "phase" "wall s"
  for p in "${QOR_PHASES[@]}"; do
    printf '%-32s %6s\n' "${p%%|*}" "${p##*|}"
  done
  printf '%-32s %6s\n' "all" "$((SECONDS - $1))"
}
