#!/usr/bin/env bash
# Runs the benchmarks and prints each figure that matters as a ratio against its baseline,
# measured in the same run. Usage: bench/run.sh [BUILD_DIR] (default: build).
set -euo pipefail
build=${1:-build}
program="$build/bench/norvane_bench"
[ -x "$program" ] || { echo "no $program: build the project first" >&2; exit 2; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT

echo "temporary folder: $(df -T "${TMPDIR:-/tmp}" | awk 'NR == 2 { print $2 " on " $7 }')"

# Staged download of 1 GiB against cp of the same file; repetitions interleaved at random so
# that both see the same machine.
"$program" --benchmark_filter='BM_CopyWithCp|BM_StagedDownload' --benchmark_repetitions=3 \
  --benchmark_enable_random_interleaving=true --benchmark_out="$out" --benchmark_out_format=json \
  --benchmark_format=console
jq -r '
  [.benchmarks[] | select(.aggregate_name == "median")] as $m
  | ($m[] | select(.run_name | startswith("BM_CopyWithCp")) | .real_time) as $cp
  | ($m[] | select(.run_name | startswith("BM_StagedDownload"))) as $staged
  | "staged download / cp (median of 3): \($staged.real_time / $cp * 1000 | round / 1000)x"
    + "  (\($staged.real_time | round) ms against \($cp | round) ms; \($staged.label // ""))"
' "$out"

# Listings: 100,000 items decoded as they arrive against a bare parse of the same bytes (ratio,
# target at most 1.3), their peak memory against the answer's size (target at most 2), and a
# 1,000,000-item listing through the console with its peak memory.
"$program" --benchmark_filter='ListOverBareParse|ListPeakMemory|ConsoleListingPeakMemory' \
  --benchmark_format=console

# The mount against the origin: ls -l cold and warm, find warm (root and /dev/fuse only).
if [ "$(id -u)" -eq 0 ] && [ -e /dev/fuse ]; then
  bash "$(dirname "$0")/mount_bench.sh" "$build"
else
  echo "mount benchmark skipped: it needs root and /dev/fuse"
fi
