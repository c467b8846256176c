#!/usr/bin/env bash
# Installs (as root, with apt) whatever the build and the tests need and this
# machine lacks. Quick when everything is there already.
#   deps.sh          everything
#   deps.sh linux    only what the Linux tree needs to build (the test
#                    command starts that build while the rest installs)
set -euo pipefail
part=${1:-all}
case $part in
  all|linux) ;;
  *) echo "usage: deps.sh [linux]" >&2; exit 2 ;;
esac

packages=(
  cmake ninja-build g++ git ca-certificates
  libsqlite3-dev nlohmann-json3-dev libgtest-dev googletest libbenchmark-dev
  python3 python3-jsonschema
  ccache
)
if [ "$part" = all ]; then
  packages+=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
    wine64 gh
    clang libclang-rt-14-dev
  )
fi
missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
# The Windows build fetches its SQLite with npm; any npm will do.
if [ "$part" = all ] && ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "deps: missing packages need root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Only what the packages depend on: Wine's recommendations alone are some
  # eighty media and graphics libraries a console program never loads. The
  # packages are unpacked without a sync after every file (the whole install
  # is synced once at the end).
  apt-get install -y -qq --no-install-recommends -o Dpkg::Options::=--force-unsafe-io "${missing[@]}" >/dev/null
  sync
fi
