#!/usr/bin/env bash
# Builds the library and runs the whole test suite three times: a plain
# build, an AddressSanitizer + UndefinedBehaviorSanitizer build and a
# ThreadSanitizer build. Sets up everything it needs on a fresh machine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"

export CC=clang CXX=clang++
# TAMREL_JOBS limits the parallel jobs on a shared machine.
jobs="${TAMREL_JOBS:-$(nproc)}"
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
exit $status
