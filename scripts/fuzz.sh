#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ and runs each in turn for SECONDS (default
# 15), on a scratch copy of its corpus so that the repository's corpus is never written to.
# Fails on the first finding; libFuzzer leaves the input that caused it in build-fuzz/findings/.
# With RUNS set, each target runs that many inputs instead (no time limit). TARGETS names the
# targets to run (default: all of them).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
targets=${TARGETS:-"daemon_link item answers anchor_text json_writer daemon_request"}

cmake -G Ninja -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DNORVANE_FUZZ=ON \
  -DNORVANE_TESTS=OFF -DNORVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" >/dev/null
fuzzers=()
for target in $targets; do fuzzers+=("fuzz_$target"); done
ninja -C build-fuzz -j "${NINJA_JOBS:-$(nproc)}" "${fuzzers[@]}"

mkdir -p build-fuzz/findings
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for target in $targets; do
  cp -r "fuzz/corpus/$target" "$scratch/$target"
  if [ -n "${RUNS:-}" ]; then limit=(-runs="$RUNS"); else limit=(-max_total_time="$seconds"); fi
  echo "-- fuzz_$target ${limit[*]}"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "build-fuzz/fuzz/fuzz_$target" "${limit[@]}" -print_final_stats=1 \
    -artifact_prefix="build-fuzz/findings/$target-" "$scratch/$target"
done
