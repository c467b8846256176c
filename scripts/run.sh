#!/usr/bin/env bash
# Installs what is missing, builds the native program and runs it. Arguments
# are passed to sync_prompt_render (for example --test-threads 1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" linux
program="$root/build/linux/sync_prompt_render"
if [ ! -x "$program" ]; then
  echo "sync_prompt_render is not built yet: the library and its tests build, the program comes later."
  exit 0
fi
exec "$program" "$@"
