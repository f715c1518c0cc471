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
windows_build_and_tests() {
  local build="$root/build/test-windows" started=$SECONDS
  # At most eight jobs: the machine is shared, and every wait and wake of a
  # Windows thread goes through the one wineserver, so more test programs at
  # once only queue there (and stretch the threaded tests' hand-overs).
  local winJobs=$((jobs < 8 ? jobs : 8))
  echo "=== windows build ==="
  env -u CC -u CXX cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/x86_64-w64-mingw32.cmake" >/dev/null
  cmake --build "$build" -j "$winJobs"
  echo "=== windows tests (wine64) ==="
  # A Wine prefix of its own inside the build tree, no display, no downloads
  # of Wine's optional components, Wine's errors only (no fixme notes): the
  # same run on every machine. One persistent wineserver serves every test
  # program; wineboot sets the prefix up before the first one starts.
  (
    export WINEPREFIX="$build/wine-prefix" WINEARCH=win64 WINEDEBUG=fixme-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    mkdir -p "$WINEPREFIX"
    wineserver -k >/dev/null 2>&1 || true  # one left by an interrupted run
    wineserver -p
    trap 'wineserver -k || true' EXIT
    local failed=0
    if ! wineboot --init >"$build/wineboot.log" 2>&1; then
      cat "$build/wineboot.log"
      failed=1
    fi
    # The same tests as on Linux, program by program: a test that a Windows
    # build drops or renames shows here. Skips are run-time, so a skipped
    # test keeps its name. The programs missing here are the Linux-only ones.
    local linux windows programs shared
    linux="$(list_tests "$root/build/test-plain")"
    windows="$(list_tests "$build")"
    programs="$(cut -f1 <<<"$windows" | sort -u)"
    shared="$(awk -F'\t' 'NR == FNR { keep[$0] = 1; next } $1 in keep' <(echo "$programs") <(echo "$linux"))"
    if [ "$shared" != "$windows" ]; then
      echo "Windows and Linux test names differ (< Linux only, > Windows only):"
      diff <(echo "$shared") <(echo "$windows") | grep '^[<>]' || true
      failed=1
    else
      echo "windows test names: $(wc -l <<<"$windows"), the same as on Linux in the same programs;" \
        "Linux only: $(comm -23 <(cut -f1 <<<"$linux" | sort -u) <(echo "$programs") | tr '\n' ' ')"
    fi
    if ! (cd "$build" && ctest --output-on-failure -j "$winJobs"); then
      failed=1
    fi
    exit $failed
  ) || status=1
  echo "windows build and tests took $((SECONDS - started)) s"
}

# Lines "program<TAB>test name" of a build's tests, sorted; a test that
# runs a CMake script is named after the script.
list_tests() {
  (cd "$1" && ctest -N -V) | awk '
    / Test command: / {
      prog = ""
      for (i = 4; i <= NF; i++) {
        f = $i; gsub(/"/, "", f); n = split(f, part, "/"); base = part[n]
        if (base ~ /^wine(64)?$/) continue
        if (base == "cmake")
          for (j = i + 1; j < NF; j++) {
            g = $j; gsub(/"/, "", g)
            if (g == "-P") { h = $(j + 1); gsub(/"/, "", h); n = split(h, part, "/"); base = part[n]; break }
          }
        sub(/\.exe$/, "", base); prog = base; break
      }
    }
    /^ *Test +#[0-9]+: / { name = $0; sub(/^ *Test +#[0-9]+: /, "", name); print prog "\t" name }' | sort
}

windows_build_and_tests
exit $status
