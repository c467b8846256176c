#!/usr/bin/env bash
# Installs what is missing, builds the native program (only what it needs)
# and runs it. Arguments are passed to sync_prompt_render (for example
# --test-threads 1).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" linux -- sync_prompt_render
exec "$root/build/linux/sync_prompt_render" "$@"
