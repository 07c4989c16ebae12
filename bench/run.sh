#!/usr/bin/env bash
# Runs the benchmarks and prints, at the end, one table of every figure that matters: each a
# measurement against a baseline taken in the same run, their ratio and its target.
# Usage: bench/run.sh [BUILD_DIR] (default: build). Needs only what scripts/install-deps.sh
# installs; the mount's figures need root and /dev/fuse.
set -euo pipefail
build=${1:-build}
program="$build/bench/norvane_bench"
[ -x "$program" ] || { echo "no $program: build the project first" >&2; exit 2; }
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT

echo "temporary folder: $(df -T "${TMPDIR:-/tmp}" | awk 'NR == 2 { print $2 " on " $7 }')"

# An item lookup through the daemon link against a bare exchange of the same bytes.
"$program" --figures="$figures" --benchmark_filter='BM_ItemLookupAgainstBareExchange'

# Staged download of 1 GiB against cp of the same file; repetitions interleaved at random so
# that both see the same machine.
"$program" --figures="$figures" --benchmark_filter='BM_CopyWithCp|BM_StagedDownload' \
  --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true

# Listings: 100,000 items decoded as they arrive against a bare parse of the same bytes, their
# peak memory against the answer's size, and a 1,000,000-item listing through the console.
"$program" --figures="$figures" \
  --benchmark_filter='ListOverBareParse|ListPeakMemory|ConsoleListingPeakMemory'

# The daemon's lasting state: its start over 100,000 stored entries against find, its peak
# memory, and a burst of 10,000 creations journaled in SQLite against in memory only.
"$program" --figures="$figures" --benchmark_filter='BM_DaemonStart|BM_JournalBurst'

# The mount's tree store: a first listing written behind against one kept in memory only, and a
# start over 1,000,000 stored items (time, memory and store size per item).
"$program" --figures="$figures" --benchmark_filter='BM_MountFirstListing|BM_MountStartOver'

# The mount against the origin: folder walks, and a 1 GiB file's contents.
if [ "$(id -u)" -eq 0 ] && [ -e /dev/fuse ]; then
  FIGURES="$figures" bash "$(dirname "$0")/mount_bench.sh" "$build"
else
  echo "mount benchmark skipped: it needs root and /dev/fuse"
fi

echo
awk -F '\t' '
  BEGIN {
    printf "%-48s %12s %12s %8s  %-8s %s\n", "figure", "value", "baseline", "ratio", "target", ""
  }
  {
    verdict = ($6 == "-") ? "" : (($5 + 0 <= $6 + 0) ? "ok" : "MISSED")
    target = ($6 == "-") ? "-" : "<= " $6 "x"
    printf "%-48s %9s %-2s %9s %-2s %7sx  %-8s %s\n", $1, $2, $4, $3, $4, $5, target, verdict
  }' "$figures"
