#!/usr/bin/env bash
# Installs (as root, with apt) whatever the build and the tests need and this
# machine lacks. Quick when everything is there already.
#   deps.sh [linux|rest]   only what the Linux build needs, or only the rest
#                          (the Windows cross build, Wine, clang for the
#                          sanitizers, gh for the tests); both by default
# The test command installs the rest while the Linux tree compiles.
set -euo pipefail

linux_packages=(
  cmake ninja-build g++ git ca-certificates
  libsqlite3-dev nlohmann-json3-dev libgtest-dev googletest libbenchmark-dev
  python3
  ccache
)
rest_packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  wine64 gh
  clang libclang-rt-14-dev
)
case ${1:-all} in
  linux) packages=("${linux_packages[@]}") ;;
  rest) packages=("${rest_packages[@]}") ;;
  all) packages=("${linux_packages[@]}" "${rest_packages[@]}") ;;
  *) echo "usage: deps.sh [linux|rest]" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
# The Windows build fetches its SQLite with npm; any npm will do.
if [ "${1:-all}" != linux ]; then
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "deps: missing packages need root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # The package lists are fetched again unless they are from the last hour
  # (the two halves of one test command's install share one fetch).
  if [ -z "$(find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -60 2>/dev/null | head -n 1)" ]; then
    apt-get update -qq
  fi
  # Only what the packages depend on: Wine's recommendations alone are some
  # eighty media and graphics libraries a console program never loads. The
  # packages are unpacked without a sync after every file (the whole install
  # is synced once at the end).
  apt-get install -y -qq --no-install-recommends -o Dpkg::Options::=--force-unsafe-io "${missing[@]}" >/dev/null
  sync
fi
