#!/usr/bin/env bash
# Checks the Debian package that scripts/package.sh made (or the .deb given as $1):
# - its contents (dpkg-deb -c): the two programs, their manual pages, the two systemd user
#   units and the documents, with their modes, and nothing else;
# - its control fields: the project's version, fuse3 and the libraries the programs link to
#   among the dependencies;
# - lintian: no error (every tag it gives is shown);
# - as root, in a throwaway copy of this machine's root (an overlay in a mount namespace of its
#   own, so the machine itself is never changed): dpkg -i installs it, the installed programs
#   say the package's version, both units pass systemd-analyze verify (which also finds their
#   manual pages), and dpkg -r takes away every file it installed.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

if [ "${1:-}" = "--in-throwaway-root" ]; then
  deb=$2 version=$3 layers=$4
  mount -t tmpfs tmpfs "$layers"
  mkdir "$layers/upper" "$layers/work" "$layers/root"
  mount -t overlay overlay \
    -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$layers/root"
  for folder in proc sys dev; do mount --rbind "/$folder" "$layers/root/$folder"; done
  cp "$deb" "$layers/root/norvane-files.deb"
  DEBIAN_FRONTEND=noninteractive exec chroot "$layers/root" bash -euo pipefail -c '
    deb=$1 version=$2
    dpkg -i "$deb" >/dev/null
    installed=$(dpkg-deb -c "$deb" | awk "\$1 !~ /^d/ {print substr(\$6, 2)}")
    for program in norvane-files norvane-daemon; do
      said=$("$program" --version)
      echo "$said"
      [ "$said" = "$program $version" ] || { echo "not the package version $version"; exit 1; }
    done
    runtime=$(mktemp -d)
    XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify \
      /usr/lib/systemd/user/norvane-files-mount.service /usr/lib/systemd/user/norvane-daemon.service
    dpkg -r norvane-files >/dev/null
    left=0
    for file in $installed /usr/share/doc/norvane-files; do
      if [ -e "$file" ]; then echo "left after dpkg -r: $file"; left=1; fi
    done
    [ "$left" -eq 0 ] && echo "dpkg -i installed it; dpkg -r removed every file it installed"
  ' sh /norvane-files.deb "$version"
fi

cd "$repo"
# The project's version, as CMake read it from CMakeLists.txt.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
deb=${1:-build/norvane-files_${version}_amd64.deb}
echo "-- $deb"

echo "-- contents"
expected="drwxr-xr-x ./usr/
drwxr-xr-x ./usr/bin/
-rwxr-xr-x ./usr/bin/norvane-daemon
-rwxr-xr-x ./usr/bin/norvane-files
drwxr-xr-x ./usr/lib/
drwxr-xr-x ./usr/lib/systemd/
drwxr-xr-x ./usr/lib/systemd/user/
-rw-r--r-- ./usr/lib/systemd/user/norvane-daemon.service
-rw-r--r-- ./usr/lib/systemd/user/norvane-files-mount.service
drwxr-xr-x ./usr/share/
drwxr-xr-x ./usr/share/doc/
drwxr-xr-x ./usr/share/doc/norvane-files/
-rw-r--r-- ./usr/share/doc/norvane-files/README.md.gz
-rw-r--r-- ./usr/share/doc/norvane-files/changelog.gz
-rw-r--r-- ./usr/share/doc/norvane-files/copyright
drwxr-xr-x ./usr/share/man/
drwxr-xr-x ./usr/share/man/man1/
-rw-r--r-- ./usr/share/man/man1/norvane-daemon.1.gz
-rw-r--r-- ./usr/share/man/man1/norvane-files.1.gz"
if ! diff <(echo "$expected") <(dpkg-deb -c "$deb" | awk '{print $1, $6}' | sort -k2); then
  echo "the package's contents differ from the expected ones (< expected, > found)"
  exit 1
fi

echo "-- control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = norvane-files ] || { echo "Package: $(field Package)"; exit 1; }
[ "$(field Version)" = "$version" ] || { echo "Version $(field Version), not $version"; exit 1; }
for dependency in fuse3 libfuse3-3 libsystemd0 libc6 libstdc++6; do
  if ! field Depends | tr ',' '\n' | awk '{print $1}' | grep -qxF "$dependency"; then
    echo "Depends lacks $dependency: $(field Depends)"
    exit 1
  fi
done
echo "Version: $(field Version)"
echo "Depends: $(field Depends)"

echo "-- lintian"
linted=0
tags=$(lintian --fail-on error --display-info --tag-display-limit 0 "$deb" 2>&1) || linted=$?
grep -v 'running with root privileges is not recommended' <<<"$tags" || true
if [ "$linted" -ne 0 ]; then
  echo "lintian found errors (status $linted)"
  exit 1
fi

echo "-- dpkg -i, systemd-analyze verify, dpkg -r in a throwaway root"
if [ "$(id -u)" -ne 0 ]; then
  if [ "${CI:-}" = true ]; then
    echo "the install check needs root"
    exit 1
  fi
  echo "(skipped: not root)"
  exit 0
fi
layers=$(mktemp -d)
trap 'rmdir "$layers"' EXIT
unshare --mount --propagation private \
  bash "$repo/scripts/check-package.sh" --in-throwaway-root \
  "$(realpath "$deb")" "$version" "$layers"
