#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the examples need.
set -euo pipefail
# FFmpeg's libraries and program are for the codec plug-in, its tests and
# the tools only; the library builds without them. SDL2 is the player's
# window; Xvfb, xauth and xdotool run its window test on a virtual display.
# The Windows build needs the posix-thread mingw-w64 compilers, wine64 with
# its tools (wineserver, wineboot) to run the tests, and GoogleTest's
# sources to cross-build it. wine64-preloader reserves the Windows part of
# the address space before anything else is mapped; without it a Windows
# program now and then fails to start ("failed to map the shared user
# data") where the system happened to place a library.
packages=(cmake make g++ clang libclang-rt-14-dev lld pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libavcodec-dev libavformat-dev libswscale-dev libavutil-dev ffmpeg
  libsdl2-dev xvfb xauth xdotool
  g++-mingw-w64-x86-64-posix wine64 wine64-preloader wine googletest)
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
