#!/usr/bin/env bash
# Configures and builds into build/ (or the folder given as $1, with extra CMake options after).
# NINJA_TARGETS, when set, names the targets to build instead of everything.
# Sanitizer builds (-DSANITIZE=...) compile without optimisation and with line tables only:
# they exist to run the tests, and this keeps their build time down.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
type=RelWithDebInfo
for option in "$@"; do
  case "$option" in -DSANITIZE=*) type=Debug ;; esac
done
cmake -G Ninja -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" "$@" >/dev/null
ninja -C "$dir" -j "$(nproc)" ${NINJA_TARGETS:-}
