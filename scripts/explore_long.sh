#!/usr/bin/env bash
# The explorer's long run: fresh schedules until N have run (default
# 10,000) or T seconds have passed (default 6 hours), every different
# failure shrunk and listed; exits 1 when any was found.
#   explore_long.sh [SCHEDULES] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" linux
"$root/scripts/build.sh" linux
exec python3 "$root/tools/explorer.py" --owlery "$root/build/linux/owlery" \
  --doctor "$root/build/linux/sync_prompt_doctor" --schedules "${1:-10000}" --seconds "${2:-21600}" --keep-going
