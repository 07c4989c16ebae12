#!/usr/bin/env bash
# The demo: installs what is missing, builds, starts norvane-daemon over a sample tree made for
# the occasion, walks through the console (look the root up, list it, fetch a file whole and by
# a range, change the tree and show the changes since the previous anchor), mounts the tree and
# browses it (where FUSE is there: reads, a pin and the mount's status), stops the daemon and
# removes everything it made.
#
# Run as root, the walk happens in a mount namespace of its own with a temporary folder bound
# over the home directory, so the daemon's configuration file and cache never touch the real
# one. Run as another user, it uses that user's home and removes the cache files it made.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

if [ "${1:-}" = "--walk" ]; then
  work="$2"
  bin="$work/bin"
  origin="$work/origin"
  export TMPDIR="$work/staging"  # where the console puts its staging copies
  bold="" plain=""
  if [ -t 1 ]; then
    bold=$(tput bold 2>/dev/null || true)
    plain=$(tput sgr0 2>/dev/null || true)
  fi

  step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
  show() {
    printf '%s$ %s%s\n' "$bold" "$*" "$plain"
    "$@" || true
  }
  console() { show "$bin/norvane-files" "$@"; }
  id_of() { stat -c %i "$origin/$1"; }
  anchor_from() { sed -n 's/.*"anchor":"\([^"]*\)".*/\1/p' | head -n 1; }

  step "Starting the daemon over $origin (fetches throttled to 8 MiB/s, to show progress)"
  mkfifo "$work/daemon.out"
  "$bin/norvane-daemon" --origin "$origin" --throttle 8388608 \
    >"$work/daemon.out" 2>"$work/daemon.log" &
  daemon=$!
  stop_daemon() {
    if kill -0 "$daemon" 2>/dev/null; then
      kill -TERM "$daemon"
      wait "$daemon" || true
    fi
  }
  trap stop_daemon EXIT
  exec 3<"$work/daemon.out"
  if ! read -r listening <&3; then
    cat "$work/daemon.log" >&2
    exit 1
  fi
  echo "$listening"
  home=$(getent passwd "$(id -u)" | cut -d: -f6)
  config="$home/Library/Application Support/norvane/files.json"
  show ls -l "$config"

  step "Looking up the root"
  console item NSFileProviderRootContainerItemIdentifier

  step "Listing the root, a folder, and the working set"
  console list NSFileProviderRootContainerItemIdentifier
  console list "$(id_of Documents)"
  console list NSFileProviderWorkingSetContainerItemIdentifier

  step "The current sync anchor"
  anchor_line=$(console anchor)
  echo "$anchor_line"
  anchor=$(anchor_from <<<"$anchor_line")

  step "Fetching the large file whole (the progress bar is drawn on a terminal)"
  console fetch "$(id_of Media/big-video.bin)"
  latest() { ls -t "$TMPDIR" | head -n 1; }
  if [ -n "$(latest)" ]; then
    echo "staged copy: $(ls -l "$TMPDIR/$(latest)")"
    cmp "$origin/Media/big-video.bin" "$TMPDIR/$(latest)" && echo "identical to the origin"
  fi

  step "Fetching a range of a text file: 5 bytes at offset 6, aligned to 4"
  before=$(latest)
  console fetch "$(id_of Documents/letter.txt)" --range 6:5 --align 4
  if [ -n "$(latest)" ] && [ "$(latest)" != "$before" ]; then
    echo "staged copy holds: $(head -c 64 "$TMPDIR/$(latest)" | tr '\n' ' ')"
  fi

  step "Changing the origin: create, modify, rename and delete"
  show sh -c "echo 'a new idea' > '$origin/Documents/idea.txt'"
  show sh -c "echo 'P.S. see you soon' >> '$origin/Documents/letter.txt'"
  show mv "$origin/Projects/todo.md" "$origin/Projects/done.md"
  show rm "$origin/Photos/holiday.txt"

  step "The changes since the anchor ${anchor:-(none)}"
  [ -n "$anchor" ] && console changes "$anchor"

  if [ -e /dev/fuse ] && command -v fusermount3 >/dev/null; then
    step "Mounting the tree at $work/mnt (changes are followed every second)"
    mkdir -p "$work/mnt"
    mkfifo "$work/mount.out"
    "$bin/norvane-files" mount "$work/mnt" --poll 1 --cache "$work/contents" \
      >"$work/mount.out" 2>"$work/mount.log" &
    mounter=$!
    exec 4<"$work/mount.out"
    if read -r mounted <&4; then
      echo "$mounted"
      show timeout 20 ls -la "$work/mnt" "$work/mnt/Documents"
      show timeout 20 find "$work/mnt" -type f
      show timeout 20 getfattr -n user.norvane.id "$work/mnt/Documents/letter.txt"
      show timeout 20 cat "$work/mnt/Documents/letter.txt"
      video="$work/mnt/Media/big-video.bin"
      step "Reading a file through the mount: only the bytes read are fetched"
      show timeout 20 getfattr -n user.norvane.state "$video"
      show timeout 20 du -h "$video"
      show timeout 60 dd if="$video" of=/dev/null bs=4096 skip=5000 count=1 status=none
      show timeout 20 getfattr -n user.norvane.state "$video"
      show timeout 20 du -h "$video"
      show timeout 120 cmp "$video" "$origin/Media/big-video.bin"
      show timeout 20 getfattr -n user.norvane.state "$video"
      show timeout 20 du -h "$video"
      step "Pinning a folder keeps its files on the disk; the mount's status tells what it holds"
      console pin "$work/mnt/Documents"
      show timeout 20 getfattr -n user.norvane.pin "$work/mnt/Documents/letter.txt"
      show timeout 20 "$bin/norvane-files" status "$work/mnt"
      show sh -c "echo 'written while mounted' > '$origin/Documents/later.txt'"
      read -r changed <&4 && echo "$changed"
      show timeout 20 ls -l "$work/mnt/Documents"
      show timeout 20 touch "$work/mnt/Documents/mine.txt"
    fi
    kill -TERM "$mounter" 2>/dev/null || true
    wait "$mounter" && echo "unmounted cleanly"
    exec 4<&-
    cat "$work/mount.log"
  fi

  step "Stopping the daemon"
  trap - EXIT
  kill -TERM "$daemon"
  wait "$daemon" && echo "the daemon stopped cleanly"
  cat "$work/daemon.log"
  if [ -e "$config" ]; then echo "configuration file still there!"; else echo "configuration file removed"; fi
  exit 0
fi

bash "$repo/scripts/install-deps.sh"
# Only the two programs the demo runs; the tests and benchmarks build with scripts/test.sh.
NINJA_TARGETS="norvane-daemon norvane-files" bash "$repo/scripts/build.sh" build

work=$(mktemp -d "${TMPDIR:-/tmp}/norvane-demo-XXXXXX")
home=$(getent passwd "$(id -u)" | cut -d: -f6)
cache="$home/Library/Caches/norvane"
cached_before=$(ls "$cache" 2>/dev/null || true)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

# The programs are copied out of the repository, which may lie below the home directory that the
# walk's namespace hides.
mkdir -p "$work/bin" "$work/staging" "$work/home"
cp "$repo/build/apps/norvane-daemon/norvane-daemon" "$repo/build/apps/norvane-files/norvane-files" "$work/bin/"

# The sample tree.
o="$work/origin"
mkdir -p "$o/Documents" "$o/Photos" "$o/Projects/archive" "$o/Media"
printf 'Dear reader,\nthis file lives in the daemon, not in the extension.\n' >"$o/Documents/letter.txt"
printf 'Shopping: bread, milk, tea\n' >"$o/Documents/list.txt"
printf 'Two weeks by the sea.\n' >"$o/Photos/holiday.txt"
printf '# To do\n- write the demo\n' >"$o/Projects/todo.md"
printf 'old plans\n' >"$o/Projects/archive/2019.txt"
head -c $((24 * 1024 * 1024)) /dev/urandom >"$o/Media/big-video.bin"

if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  unshare --mount --propagation private \
    sh -c 'mount --bind "$1" "$2" && exec bash "$3" --walk "$4"' sh "$work/home" "$home" "$0" "$work"
else
  echo "(not root: the daemon uses your home directory $home)"
  bash "$0" --walk "$work"
  # Remove the cache files this run made.
  for name in $(ls "$cache" 2>/dev/null); do
    grep -qxF "$name" <<<"$cached_before" || rm -f "$cache/$name"
  done
fi
echo
echo "demo done; everything it made is removed."
