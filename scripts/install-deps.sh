#!/usr/bin/env bash
# Installs, from Debian 12's packages, everything the project needs to build, test and run.
# Skips apt entirely when every package is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config clang-format clang-14 libclang-rt-14-dev
  libboost-json1.81-dev libspdlog-dev libcli11-dev uuid-dev libsqlite3-dev
  libfuse3-dev fuse3
  libgtest-dev libgmock-dev googletest libbenchmark-dev ccache
  util-linux coreutils procps attr xfsprogs
  libsystemd-dev scdoc man-db groff-base
  dpkg-dev file lintian systemd
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
