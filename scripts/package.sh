#!/usr/bin/env bash
# Makes the Debian package build/norvane-files_VERSION_ARCH.deb with CPack's DEB generator, from
# the build/ tree (what scripts/test.sh built is reused): installs what is missing, builds only
# what the package holds (the two programs, their manual pages and the documents), and packs
# what `cmake --install` installs under /usr.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
NINJA_TARGETS="norvane-files norvane-daemon norvane_man_pages norvane_package_docs" \
  bash scripts/build.sh build
if ! packed=$(cd build && cpack -G DEB 2>&1); then
  echo "$packed" >&2
  exit 1
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)
echo "build/norvane-files_${version}_$(dpkg --print-architecture).deb"
