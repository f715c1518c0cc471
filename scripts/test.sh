#!/usr/bin/env bash
# Builds the library and runs the whole test suite three times: a plain
# build, an AddressSanitizer + UndefinedBehaviorSanitizer build and a
# ThreadSanitizer build. Sets up everything it needs on a fresh machine.
# The last line is the verdict over every stage that ran. JOBS overrides the
# parallelism of builds and tests (default: one per processor).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"

export CC=clang CXX=clang++
jobs="${JOBS:-$(nproc)}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# Stages and their outcome, one entry per stage in the order they ran. A
# stage records itself with record_stage (or run_ctest_stage, which runs
# ctest and records what it counted); the verdict covers every entry.
stage_names=()
stage_passed=()
stage_failed=()
stage_notes=()
status=0

# record_stage NAME PASSED FAILED [NOTE]: a note marks the stage as failed
# whatever its counts (a build that broke, a run that counted nothing).
record_stage() {
  stage_names+=("$1")
  stage_passed+=("$2")
  stage_failed+=("$3")
  stage_notes+=("${4:-}")
  if [ "$3" != 0 ] || [ -n "${4:-}" ]; then status=1; fi
}

# run_ctest_stage NAME BUILD_DIR [JOBS]: runs ctest in BUILD_DIR and records
# its counts. ctest pads every test name with dots to the longest one; the
# padding is cut to three dots, the rest of its output (its closing summary
# included) is kept as it is.
run_ctest_stage() {
  local name="$1" build="$2" parallel="${3:-$jobs}" log="$2/ctest-output.log" rc=0 summary
  (cd "$build" && ctest --output-on-failure -j "$parallel") 2>&1 | sed -u -E 's/ \.{4,}/ .../' | tee "$log" || rc=$?
  summary="$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1 || true)"
  if [ -z "$summary" ]; then
    record_stage "$name" 0 0 "no test result, ctest exit $rc"
    return
  fi
  local failed="${summary%% *}" total="${summary##* }"
  if [ "$rc" != 0 ] && [ "$failed" = 0 ]; then
    record_stage "$name" "$total" 0 "ctest exit $rc"
  else
    record_stage "$name" "$((total - failed))" "$failed"
  fi
}

# print_verdict: one line, PASS only when every stage passed.
print_verdict() {
  local i parts=() part
  for i in "${!stage_names[@]}"; do
    part="${stage_names[$i]} ${stage_passed[$i]} passed, ${stage_failed[$i]} failed"
    [ -n "${stage_notes[$i]}" ] && part="$part (${stage_notes[$i]})"
    parts+=("$part")
  done
  local joined
  joined="$(printf '%s; ' "${parts[@]}")"
  echo "=== verdict: $([ "$status" -eq 0 ] && echo PASS || echo FAIL): ${joined%; } ==="
}

for variant in plain asan-ubsan tsan; do
  case "$variant" in
    plain) sanitize="" ;;
    asan-ubsan) sanitize="address+undefined" ;;
    tsan) sanitize="thread" ;;
  esac
  build="$root/build/test-$variant"
  echo "=== $variant build ==="
  if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMREL_SANITIZE="$sanitize" >/dev/null ||
     ! cmake --build "$build" -j "$jobs"; then
    record_stage "$variant" 0 0 "build failed"
    continue
  fi
  echo "=== $variant tests ==="
  run_ctest_stage "$variant" "$build"
done

print_verdict
exit $status
