#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the examples need.
set -euo pipefail
# FFmpeg's libraries and program are for the codec plug-in, its tests and
# the tools only; the library builds without them.
packages=(cmake make g++ clang clang-14 libclang-rt-14-dev lld pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libavcodec-dev libavformat-dev libswscale-dev libavutil-dev ffmpeg)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
