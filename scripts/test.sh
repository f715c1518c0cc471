#!/usr/bin/env bash
# Builds the library and runs the whole test suite three times on Linux: a
# plain build, an AddressSanitizer + UndefinedBehaviorSanitizer build and a
# ThreadSanitizer build; then cross-builds the Windows DLL, the scripted
# plug-in and the unit tests with mingw-w64 and runs them under wine64.
# Sets up everything it needs on a fresh machine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"

export CC=clang CXX=clang++
jobs="$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

status=0
for variant in plain asan-ubsan tsan; do
  case "$variant" in
    plain) sanitize="" ;;
    asan-ubsan) sanitize="address+undefined" ;;
    tsan) sanitize="thread" ;;
  esac
  build="$root/build/test-$variant"
  echo "=== $variant build ==="
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMREL_SANITIZE="$sanitize" >/dev/null
  cmake --build "$build" -j "$jobs"
  echo "=== $variant tests ==="
  if ! (cd "$build" && ctest --output-on-failure -j "$jobs"); then
    status=1
  fi
done

# Windows x64: the same sources through the mingw-w64 toolchain file, which
# also builds GoogleTest from Debian's sources and names wine64 as the
# emulator ctest runs every test program through. The FFmpeg plug-in and
# the tools are Linux-only.
build="$root/build/test-windows"
echo "=== windows build ==="
started=$SECONDS
env -u CC -u CXX cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/x86_64-w64-mingw32.cmake" >/dev/null
cmake --build "$build" -j "$jobs"
echo "=== windows tests (wine64) ==="
# A Wine prefix of its own inside the build tree, no display, no downloads
# of Wine's optional components, Wine's errors only (no fixme notes): the
# same run on every machine. One persistent wineserver serves every test
# program; wineboot sets the prefix up before the first one starts. Every
# wait and wake of a Windows thread goes through that one server, so more
# than eight test programs at once only queue there (and stretch the
# threaded tests' hand-overs).
export WINEPREFIX="$build/wine-prefix" WINEARCH=win64 WINEDEBUG=fixme-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
wineserver -k >/dev/null 2>&1 || true  # one left by an interrupted run
wineserver -p
if ! wineboot --init >"$build/wineboot.log" 2>&1; then
  cat "$build/wineboot.log"
  status=1
fi
wineJobs=$((jobs < 8 ? jobs : 8))
if ! (cd "$build" && ctest --output-on-failure -j "$wineJobs"); then
  status=1
fi
wineserver -k || true
echo "windows build and tests took $((SECONDS - started)) s"
exit $status
