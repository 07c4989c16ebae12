#!/usr/bin/env bash
# How fast the mount (`norvane-files mount`) answers the everyday folder walks, measured against
# the same walks on the origin folder that norvane-daemon serves, in one run on one machine.
#
#   bash bench/mount_bench.sh [BUILD_DIR]      (default: build; run as root)
#   WALKS_ONLY=1 bash bench/mount_bench.sh     (the folder walks alone)
#   CONTENTS_ONLY=1 bash bench/mount_bench.sh  (the contents figures alone)
#
# It makes a sample origin in a temporary folder (a flat folder of 10,000 files of varied sizes,
# and a tree of 5,000 entries: 5 folders of 9 folders each, 110 files in each of those 45), starts
# the daemon over it and times, with `date +%s%N` around each command (output to /dev/null):
#
#   ls -l, cold   `ls -l` of the 10,000-file folder as the first thing a freshly started mount
#                 does (a new mount for each of 5 runs: the kernel has cached nothing of it and
#                 the mount has listed nothing yet), against `ls -l` of the origin folder.
#   ls -l, warm   the same listing again on a mount that has already listed the folder once
#                 (7 runs), against the origin.
#   find, warm    `find DIR -printf '%p %s %T@\n'` over the 5,000-entry tree on a mount that
#                 has already walked it once (7 runs), against the origin.
#   ls -l, remount  `ls -l` of the 10,000-file folder as the first thing a mount started again
#                 does (5 mounts each): its tree comes from the mount's store, first with the
#                 daemon stopped, then with it running (targets 1.5x; no folder may be listed
#                 again, counted in the mount's log).
#
# Then the contents of a 1 GiB file of random bytes (3 runs each, with `dd bs=1M` or `bs=4096`),
# once on the work folder's file system and once more on XFS (a file system whose clones share
# blocks instead of copying them), made in a loop file inside the namespace when mkfs.xfs
# (xfsprogs) is there:
#
#   1 GiB first read / origin cold   the first read of the file through a mount that has nothing
#                            of it, against reading the origin file itself, page cache dropped
#                            before each (targets: 3x, on XFS 1.2x).
#   1 GiB first read / fetch the same first read against the console's whole fetch
#                            (`norvane-files fetch ID`), each on a daemon restarted over an empty
#                            fetch cache (target 1.5x).
#   first byte / 1-block fetch  the first 4 KiB of the cold file through the mount, against the
#                            console's partial fetch of one block (`--range 0:4096 --align 1M`).
#   1 GiB cached / origin cold  the whole file read through a mount whose content cache holds
#                            it, the page cache dropped before each read, against the same read of
#                            the origin file (target 1.25x).
#   MiB written per random read  after one read near the end of the cold file, 64 reads of 4 KiB
#                            at random offsets (O_DIRECT): the bytes the daemon and the mount
#                            wrote meanwhile (write_bytes of /proc/PID/io: blocks shared by a clone
#                            are not written), per read, in MiB, the mount's fetch block (targets:
#                            2, on XFS 1).
#
# The origin is always warm: it is walked once, untimed, before its timed runs, so its dentries
# and inodes are cached. Mount and origin runs alternate, so both see the same machine. Each
# command, origin or mount, runs under `timeout 60` (a hung mount cannot wedge the run, and both
# sides pay the same small cost of starting it), with LC_ALL=C.
#
# How to read the table: for each figure, the median and the minimum in milliseconds through the
# mount and on the origin, the ratio of the two medians (mount / origin; 1.00x would be as fast as
# the local file system), and the target that ratio should stay under: "ok" or "MISSED". A
# missed target is reported, not treated as a failure; the script exits non-zero only when it
# cannot set up or run the measurement (not root, no FUSE, no binaries, a daemon or mount that
# does not come up, a walk through the mount that fails or lists something else than the origin).
#
# As root, everything runs in a mount namespace of its own with a temporary folder bound over the
# home directory (where the programs find each other), so the real home is never touched; the
# mounts live and die in that namespace. Nothing is left behind: processes, mounts and the
# temporary folder are removed on the way out, even after an interruption.

# shellcheck disable=SC2016,SC2317  # sh -c scripts take arguments; traps call functions
set -euo pipefail

cold_runs=5
warm_runs=7
content_runs=3
export LC_ALL=C

# ---------------------------------------------------------------------------------------------
# Inside the namespace: bash mount_bench.sh --inside WORK
if [ "${1:-}" = "--inside" ]; then
  work="$2"
  bin="$work/bin"
  origin="$work/origin"
  mnt="$work/mnt"
  pids="$work/pids"  # every process started here, for the outer cleanup should this one die
  daemon="" mount_pid="" mounts_started=0 changes_seen=0
  contents="$work/contents" staging="$work/staging"  # on XFS later

  fail() {
    echo "mount_bench: $*" >&2
    exit 1
  }

  # Stops the mount the way a user would (SIGTERM: it unmounts itself and says so), with SIGKILL
  # after 15 s should it not go; then reads what it printed after "mounted".
  stop_mount() {
    [ -n "$mount_pid" ] || return 0
    if kill -0 "$mount_pid" 2>/dev/null; then
      kill -TERM "$mount_pid" 2>/dev/null || true
      local waited=0
      while kill -0 "$mount_pid" 2>/dev/null && [ "$waited" -lt 150 ]; do
        sleep 0.1
        waited=$((waited + 1))
      done
      if kill -0 "$mount_pid" 2>/dev/null; then kill -KILL "$mount_pid" 2>/dev/null || true; fi
    fi
    local status=0
    wait "$mount_pid" 2>/dev/null || status=$?
    mount_pid=""
    # The mount has gone: its output ends, and the FIFO can be drained and closed.
    local rest
    rest=$(timeout 5 cat <&4 || true)
    exec 4<&-
    changes_seen=$((changes_seen + $(grep -c '"changes"' <<<"$rest" || true)))
    if [ "$status" -ne 0 ] || mounted; then
      echo "mount_bench: the mount did not end cleanly (status $status)" >&2
      fusermount3 -u -z "$mnt" 2>/dev/null || true
      return 1
    fi
  }

  mounted() { awk -v m="$mnt" '$2 == m { found = 1 } END { exit !found }' /proc/self/mounts; }

  stop_daemon() {
    [ -n "$daemon" ] || return 0
    if kill -0 "$daemon" 2>/dev/null; then
      kill -TERM "$daemon" 2>/dev/null || true
      local waited=0
      while kill -0 "$daemon" 2>/dev/null && [ "$waited" -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
      done
      if kill -0 "$daemon" 2>/dev/null; then kill -KILL "$daemon" 2>/dev/null || true; fi
    fi
    wait "$daemon" 2>/dev/null || true
    daemon=""
    exec 3<&- 2>/dev/null || true
  }

  cleanup_inside() {
    local status=$?
    trap - EXIT INT TERM
    stop_mount >/dev/null 2>&1 || true
    fusermount3 -u -z "$mnt" 2>/dev/null || true
    stop_daemon
    exit "$status"
  }
  trap cleanup_inside EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM

  # Starts a fresh mount at $mnt and returns once it says it is mounted.
  start_mount() {
    rm -f "$work/mount.out"
    mkfifo "$work/mount.out"
    "$bin/norvane-files" mount "$mnt" --poll 5 --cache "$contents" \
      >"$work/mount.out" 2>>"$work/mount.log" &
    mount_pid=$!
    echo "$mount_pid" >>"$pids"
    mounts_started=$((mounts_started + 1))
    exec 4<"$work/mount.out"  # kept open while the mount runs: it prints more later
    local line=""
    if ! read -r -t 30 line <&4 || [[ "$line" != '{"mounted":'* ]]; then
      echo "mount_bench: the mount did not come up (it said: ${line:-nothing}); its log:" >&2
      cat "$work/mount.log" >&2
      exit 1
    fi
  }

  # Prints how many microseconds the command took; its output goes to /dev/null, its errors to
  # a file shown should it fail (a failed walk measures nothing).
  time_us() {
    local t0 t1 status=0
    t0=$(date +%s%N)
    "$@" >/dev/null 2>"$work/command.err" || status=$?
    t1=$(date +%s%N)
    if [ "$status" -ne 0 ]; then
      echo "mount_bench: '$*' failed with status $status:" >&2
      head -n 5 "$work/command.err" >&2
      exit 1
    fi
    echo $(((t1 - t0) / 1000))
  }

  # The walks; every one under `timeout 60`.
  list() { timeout 60 ls -l "$1"; }
  walk() { timeout 60 find "$1" -printf '%p %s %T@\n'; }
  # What must be the same through the mount and on the origin: names, kinds and file sizes.
  shape() { timeout 60 find "$1" -mindepth 1 -printf '%P %y %s\n' | awk '$2 == "d" { $3 = "-" } 1' | sort; }

  # Median and minimum of microsecond figures, as "MEDIAN MIN" in milliseconds.
  stats() {
    printf '%s\n' "$@" | sort -n | awk '
      { v[NR] = $1 }
      END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "%.1f %.1f\n", m / 1000, v[1] / 1000
      }'
  }

  # Starts the daemon over the origin and returns once it listens.
  start_daemon() {
    rm -f "$work/daemon.out"
    mkfifo "$work/daemon.out"
    "$bin/norvane-daemon" --origin "$origin" >"$work/daemon.out" 2>>"$work/daemon.log" &
    daemon=$!
    echo "$daemon" >>"$pids"
    exec 3<"$work/daemon.out"
    listening=""
    if ! read -r -t 30 listening <&3 || [[ "$listening" != "listening on "* ]]; then
      echo "mount_bench: the daemon did not start (it said: ${listening:-nothing}); its log:" >&2
      cat "$work/daemon.log" >&2
      exit 1
    fi
  }

  # --- the daemon
  start_daemon
  echo "daemon $listening; origin and temporary folder: $(df -T "$work" | awk 'NR == 2 { print $2 }')"

  # --- the tables
  row() {  # row LABEL RUNS TARGET MOUNT_STATS ORIGIN_STATS
    local label=$1 runs=$2 target=$3
    read -r mm mn <<<"$4"
    read -r om on <<<"$5"
    awk -v l="$label" -v r="$runs" -v t="$target" -v mm="$mm" -v mn="$mn" -v om="$om" -v on="$on" '
      BEGIN {
        ratio = (om > 0) ? mm / om : 0
        verdict = (om > 0 && ratio <= t) ? "ok" : "MISSED"
        printf "%-34s %4d %10.1f %8.1f %10.1f %8.1f %7.2fx  <= %.2fx  %s\n",
          l, r, mm, mn, om, on, ratio, t, verdict
      }'
    # The same figure for bench/run.sh's table, when it asks for them.
    if [ -n "${FIGURES:-}" ]; then
      printf '%s\t%s\t%s\tms\t%s\t%s\n' "$label (mount / baseline)" "$mm" "$om" \
        "$(awk -v a="$mm" -v b="$om" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')" "$target" \
        >>"$FIGURES"
    fi
  }
  # figure LABEL VALUE UNIT TARGET: a figure with no baseline, at most TARGET.
  figure() {
    local label=$1 value=$2 unit=$3 target=$4
    awk -v l="$label" -v v="$value" -v u="$unit" -v t="$target" 'BEGIN {
      printf "%-34s %s %s  (target <= %s %s)  %s\n", l, v, u, t, u, (v + 0 <= t + 0) ? "ok" : "MISSED"
    }'
    if [ -n "${FIGURES:-}" ]; then
      printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$value" "$target" "$unit" \
        "$(awk -v a="$value" -v b="$target" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')" 1 \
        >>"$FIGURES"
    fi
  }
  header() {
    echo
    echo "$1"
    printf '%-34s %4s %10s %8s %10s %8s %8s  %7s\n' \
      "" "runs" "mount ms" "(min)" "base ms" "(min)" "ratio" "target"
    printf '%-34s %4s %10s %8s %10s %8s %8s  %7s\n' \
      "" "" "median" "" "median" "" "of med." ""
  }

  # CONTENTS_ONLY=1 skips the folder walks, for a quick look at the contents figures alone.
  if [ -z "${CONTENTS_ONLY:-}" ]; then
    # --- ls -l, cold: a fresh mount for every run, and the listing is the first thing it serves.
    echo "ls -l of 10,000 files, cold ($cold_runs mounts)..."
    list "$origin/big" >/dev/null  # warms the origin
    cold_mount=() cold_origin=()
    for ((run = 0; run < cold_runs; run++)); do
      rm -f "$contents"/tree.db*  # the tree kept by the run before: a cold mount has listed nothing
      start_mount
      cold_mount+=("$(time_us list "$mnt/big")")
      stop_mount || exit 1
      cold_origin+=("$(time_us list "$origin/big")")
    done

    # --- warm figures, on one mount that has walked each tree once.
    echo "ls -l of 10,000 files and find over 5,000 entries, warm ($warm_runs runs each)..."
    start_mount
    [ "$(shape "$mnt/big")" = "$(shape "$origin/big")" ] ||
      fail "the mount does not show the 10,000 files as the origin has them"
    list "$mnt/big" >/dev/null || fail "ls -l through the mount failed"
    list "$origin/big" >/dev/null
    warm_mount=() warm_origin=()
    for ((run = 0; run < warm_runs; run++)); do
      warm_mount+=("$(time_us list "$mnt/big")")
      warm_origin+=("$(time_us list "$origin/big")")
    done

    [ "$(shape "$mnt/tree")" = "$(shape "$origin/tree")" ] ||
      fail "the mount does not show the 5,000-entry tree as the origin has it"
    walk "$mnt/tree" >/dev/null || fail "find through the mount failed"
    walk "$origin/tree" >/dev/null
    find_mount=() find_origin=()
    for ((run = 0; run < warm_runs; run++)); do
      find_mount+=("$(time_us walk "$mnt/tree")")
      find_origin+=("$(time_us walk "$origin/tree")")
    done
    stop_mount || exit 1

    # --- remounts: the tree kept in the mount's store, with the daemon stopped, then running (the
    # listing must then come from the store too: no folder is listed again).
    echo "ls -l of 10,000 files right after a remount, daemon stopped, then running ($cold_runs mounts each)..."
    # remount_runs MOUNT_TIMES ORIGIN_TIMES: `ls -l` of the folder as the first thing each of
    # $cold_runs mounts started again does, against the same on the origin.
    remount_runs() {
      local -n mount_times=$1 origin_times=$2
      for ((run = 0; run < cold_runs; run++)); do
        start_mount
        mount_times+=("$(time_us list "$mnt/big")")
        stop_mount || exit 1
        origin_times+=("$(time_us list "$origin/big")")
      done
    }
    stop_daemon
    away_mount=() away_origin=()
    remount_runs away_mount away_origin
    start_daemon
    listed_before=$(grep -c 'mount: listed ' "$work/mount.log" || true)
    up_mount=() up_origin=()
    remount_runs up_mount up_origin
    relisted=$(($(grep -c 'mount: listed ' "$work/mount.log" || true) - listed_before))

    header "folder walks (baseline: the origin)"
    row "ls -l 10,000 files, cold" "$cold_runs" 3 \
      "$(stats "${cold_mount[@]}")" "$(stats "${cold_origin[@]}")"
    row "ls -l 10,000 files, warm" "$warm_runs" 1.5 \
      "$(stats "${warm_mount[@]}")" "$(stats "${warm_origin[@]}")"
    row "find 5,000 entries, warm" "$warm_runs" 2 \
      "$(stats "${find_mount[@]}")" "$(stats "${find_origin[@]}")"
    row "ls -l 10,000, remount, daemon stopped" "$cold_runs" 1.5 \
      "$(stats "${away_mount[@]}")" "$(stats "${away_origin[@]}")"
    row "ls -l 10,000, remount, daemon up" "$cold_runs" 1.5 \
      "$(stats "${up_mount[@]}")" "$(stats "${up_origin[@]}")"
    figure "folders listed again after remounts" "$relisted" "listings" 0
  fi

  # WALKS_ONLY=1 stops here, for a quick look at the folder walks alone.
  if [ -n "${WALKS_ONLY:-}" ]; then exit 0; fi

  # --- contents: a 1 GiB file read through the mount against the origin's own reads and the
  # console's fetches, on the work folder's file system, then again on XFS, whose clones share
  # blocks instead of copying them. "Cold" means that neither the daemon's fetch cache nor the
  # mount's content cache holds anything of it: the daemon is restarted over an empty fetch cache
  # and the mount over an empty content cache.
  large="contents/large.bin"
  cold_start() {  # cold_start [mount]
    stop_mount || exit 1
    stop_daemon
    rm -rf "$HOME/Library/Caches/norvane" "$contents" "$staging"
    mkdir -p "$staging"
    start_daemon
    if [ "${1:-}" = mount ]; then
      start_mount
      timeout 60 ls "$mnt/contents" >/dev/null  # the lookup is not what is measured
    fi
  }
  console_fetch() { TMPDIR="$staging" timeout 120 "$bin/norvane-files" fetch "$@"; }
  drop_caches() { sync && echo 3 >/proc/sys/vm/drop_caches; }
  read_all() { timeout 120 dd if="$1" of=/dev/null bs=1M status=none; }
  first_byte() { timeout 120 dd if="$1" of=/dev/null bs=4096 count=1 status=none; }
  read_block() {  # read_block FILE OFFSET: 4 KiB past the page cache
    timeout 60 dd if="$1" of=/dev/null bs=4096 count=1 iflag=direct,skip_bytes skip="$2" status=none
  }
  # The bytes the daemon and the mount have written so far (what they sent towards the disk,
  # from /proc/PID/io; blocks shared by a clone are not written).
  written() {
    local total=0 pid
    for pid in "$daemon" "$mount_pid"; do
      total=$((total + $(awk '$1 == "write_bytes:" { print $2 }' "/proc/$pid/io")))
    done
    echo "$total"
  }

  # measure_contents NAME: the contents figures, with their table, on the current origin.
  measure_contents() {
    local name=$1 large_id run i offset before after fetched_before
    large_id=$(stat -c %i "$origin/$large")
    echo "contents on $name: a 1 GiB file, first read against the origin's cold read and the console's whole fetch, first byte against a one-block fetch ($content_runs runs each)..."
    local first_mount=() origin_cold=() first_console=() byte_mount=() byte_console=()
    for ((run = 0; run < content_runs; run++)); do
      cold_start mount
      drop_caches
      first_mount+=("$(time_us read_all "$mnt/$large")")
      drop_caches
      origin_cold+=("$(time_us read_all "$origin/$large")")
      cold_start
      first_console+=("$(time_us console_fetch "$large_id")")
      cold_start mount
      byte_mount+=("$(time_us first_byte "$mnt/$large")")
      cold_start
      byte_console+=("$(time_us console_fetch "$large_id" --range 0:4096 --align 1048576)")
    done

    echo "one read near the end of the cold file, then 64 random 4 KiB reads: bytes written..."
    cold_start mount
    read_block "$mnt/$large" $(((1 << 30) - 4096)) || fail "a read near the end failed"
    fetched_before=$(grep -c 'extension: fetch ' "$work/mount.log" || true)
    before=$(written)
    for ((i = 0; i < 64; i++)); do
      offset=$(((RANDOM * 32768 + RANDOM) % (1 << 30) / 4096 * 4096))
      read_block "$mnt/$large" "$offset" || fail "a random read through the mount failed"
    done
    after=$(written)
    local random_fetches random_blocks
    random_fetches=$(($(grep -c 'extension: fetch ' "$work/mount.log" || true) - fetched_before))
    # In fetch blocks (1 MiB, what the mount brings for a read), per read.
    random_blocks=$(awk -v b="$before" -v a="$after" 'BEGIN { printf "%.2f", (a - b) / 64 / 1048576 }')

    echo "the file already in the content cache, read in order with the page cache dropped, against the origin ($content_runs runs)..."
    read_all "$mnt/$large" || fail "reading the file through the mount failed"
    cmp "$mnt/$large" "$origin/$large" || fail "the file read through the mount differs from the origin"
    local cached_mount=() native=()
    for ((run = 0; run < content_runs; run++)); do
      drop_caches
      cached_mount+=("$(time_us read_all "$mnt/$large")")
      drop_caches
      native+=("$(time_us read_all "$origin/$large")")
    done
    stop_mount || exit 1

    local first_target=3 random_target=2
    if [ "$name" = xfs ]; then first_target=1.2 random_target=1; fi
    header "contents on $name (baseline: as named)"
    row "$name: 1 GiB first read / origin cold" "$content_runs" "$first_target" \
      "$(stats "${first_mount[@]}")" "$(stats "${origin_cold[@]}")"
    row "$name: 1 GiB first read / fetch" "$content_runs" 1.5 \
      "$(stats "${first_mount[@]}")" "$(stats "${first_console[@]}")"
    row "$name: first byte / 1-block fetch" "$content_runs" 2 \
      "$(stats "${byte_mount[@]}")" "$(stats "${byte_console[@]}")"
    row "$name: 1 GiB cached / origin cold" "$content_runs" 1.25 \
      "$(stats "${cached_mount[@]}")" "$(stats "${native[@]}")"
    figure "$name: MiB written per random read" "$random_blocks" MiB "$random_target"
    echo "($name: the 64 random reads made $random_fetches fetches)"
  }

  # xfs_ready: an XFS file system with shared blocks in a loop file, mounted in this namespace,
  # with the origin's large file, a home, the content cache and the staging folder on it; the
  # daemon restarted over it. False, with $xfs_missing saying why, where it cannot be made.
  xfs_missing=""
  xfs_ready() {
    command -v mkfs.xfs >/dev/null || { xfs_missing="no mkfs.xfs (xfsprogs)"; return 1; }
    stop_daemon
    truncate -s 4G "$work/xfs.img"
    mkfs.xfs -q -f -m reflink=1 "$work/xfs.img" || { xfs_missing="mkfs.xfs failed"; return 1; }
    mkdir -p "$work/xfs"
    mount -o loop "$work/xfs.img" "$work/xfs" || { xfs_missing="cannot mount a loop file"; return 1; }
    mkdir -p "$work/xfs/home" "$work/xfs/origin/contents"
    cp "$origin/$large" "$work/xfs/origin/$large"
    mount --bind "$work/xfs/home" "$HOME"
    origin="$work/xfs/origin" contents="$work/xfs/contents" staging="$work/xfs/staging"
    start_daemon
  }

  measure_contents "$(df -T "$work" | awk 'NR == 2 { print $2 }')"
  if xfs_ready; then
    measure_contents xfs
  else
    echo "no XFS table: $xfs_missing"
  fi
  echo
  echo "($mounts_started mounts started; the mounts reported $changes_seen change notices while measured)"
  exit 0
fi

# ---------------------------------------------------------------------------------------------
# Outside: checks, the sample origin, then the namespace.
repo="$(cd "$(dirname "$0")/.." && pwd)"
refuse() {
  echo "mount_bench: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || refuse "run as root: the benchmark works in a mount namespace of its own"
[ -c /dev/fuse ] || refuse "there is no /dev/fuse: FUSE is not available here"
command -v fusermount3 >/dev/null || refuse "there is no fusermount3: install fuse3"
command -v unshare >/dev/null || refuse "there is no unshare: install util-linux"
unshare --mount --propagation private true 2>/dev/null ||
  refuse "cannot make a mount namespace (unshare --mount failed)"

build="${1:-build}"
if [ ! -d "$build" ] && [ -d "$repo/$build" ]; then build="$repo/$build"; fi
daemon_program="$build/apps/norvane-daemon/norvane-daemon"
files_program="$build/apps/norvane-files/norvane-files"
for program in "$daemon_program" "$files_program"; do
  [ -x "$program" ] || refuse "no $program: build the project first (bash scripts/build.sh $build)"
done

home=$(getent passwd "$(id -u)" | cut -d: -f6)
if [ -z "$home" ] || [ ! -d "$home" ]; then
  refuse "the user database gives no home directory for $(id -un)"
fi
base="${TMPDIR:-/tmp}"
case "$base/" in "$home"/*) base=/tmp ;; esac  # the home is hidden in the namespace
work=$(mktemp -d "$base/norvane-mount-bench-XXXXXX")

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  # Should the namespace's shell have died without its own cleanup, end what it started (only
  # processes still running our copies of the programs).
  if [ -f "$work/pids" ]; then
    while read -r pid; do
      if [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$work/bin/"* ]]; then
        kill -KILL "$pid" 2>/dev/null || true
      fi
    done <"$work/pids"
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The programs, and this script, are copied out of the repository, which may lie below the
# home directory that the namespace hides.
mkdir -p "$work/bin" "$work/home" "$work/mnt" "$work/origin/big" "$work/origin/tree" \
  "$work/origin/contents"
cp "$daemon_program" "$files_program" "$work/bin/"
cp "$0" "$work/bin/mount_bench.sh"

# Fills folders with files of 100 different sizes (0 bytes to about 36 MB, sparse so they
# take no room): fill FILES_PER_FOLDER FOLDER...
fill() {
  local per=$1 k i folder name
  shift
  for ((k = 0; k < 100; k++)); do
    local names=()
    for folder in "$@"; do
      for ((i = k; i < per; i += 100)); do
        printf -v name '%s/file-%05d.dat' "$folder" "$i"
        names+=("$name")
      done
    done
    [ "${#names[@]}" -eq 0 ] || truncate -s $((k * k * k * 37 + k * 13)) -- "${names[@]}"
  done
}

echo "making the origin: 10,000 files in one folder, and a tree of 5,000 entries..."
fill 10000 "$work/origin/big"
leaves=()
for ((a = 0; a < 5; a++)); do
  for ((b = 0; b < 9; b++)); do
    leaves+=("$work/origin/tree/group-$a/folder-$b")
  done
done
mkdir -p "${leaves[@]}"
fill 110 "${leaves[@]}"
echo "and a 1 GiB file of random bytes..."
head -c $((1 << 30)) /dev/urandom >"$work/origin/contents/large.bin"
if [ "$(find "$work/origin/big" -mindepth 1 | wc -l)" -ne 10000 ] ||
  [ "$(find "$work/origin/tree" -mindepth 1 | wc -l)" -ne 5000 ]; then
  refuse "the sample origin came out wrong"
fi

# The walk itself, in a namespace where a temporary folder stands for the home directory.
unshare --mount --propagation private \
  sh -c 'mount --bind "$1" "$2" && exec bash "$3" --inside "$4"' \
  sh "$work/home" "$home" "$work/bin/mount_bench.sh" "$work"
