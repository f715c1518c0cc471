#!/usr/bin/env bash
# Builds the library and runs the whole test suite three times: a plain
# build, an AddressSanitizer + UndefinedBehaviorSanitizer build and a
# ThreadSanitizer build; then cross-builds the Windows DLL, the scripted
# plug-in and the unit tests with mingw-w64 and runs them under wine64.
# Sets up everything it needs on a fresh machine.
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
  if ! env -u CC -u CXX cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/x86_64-w64-mingw32.cmake" >/dev/null ||
     ! cmake --build "$build" -j "$winJobs"; then
    record_stage windows 0 0 "build failed"
    return
  fi
  echo "=== windows tests (wine64) ==="
  # A Wine prefix of its own inside the build tree, no display, no downloads
  # of Wine's optional components, Wine's errors only (no fixme notes): the
  # same run on every machine. One persistent wineserver serves every test
  # program; wineboot sets the prefix up before the first one starts.
  local -x WINEPREFIX="$build/wine-prefix" WINEARCH=win64 WINEDEBUG=fixme-all WINEDLLOVERRIDES="mscoree,mshtml="
  local -x DISPLAY= WAYLAND_DISPLAY=  # empty: no display to open
  mkdir -p "$WINEPREFIX"
  wineserver -k >/dev/null 2>&1 || true  # one left by an interrupted run
  wineserver -p
  if ! wineboot --init >"$build/wineboot.log" 2>&1; then
    cat "$build/wineboot.log"
    record_stage "windows prefix" 0 0 "wineboot failed"
  fi
  # The same tests as on Linux, program by program: a test that a Windows
  # build drops or renames shows here. Skips are run-time, so a skipped test
  # keeps its name. The programs missing here are the Linux-only ones.
  local linux windows programs shared
  linux="$(list_tests "$root/build/test-plain")" || linux=""
  windows="$(list_tests "$build")" || windows=""
  programs="$(cut -f1 <<<"$windows" | sort -u)"
  shared="$(awk -F'\t' 'NR == FNR { keep[$0] = 1; next } $1 in keep' <(echo "$programs") <(echo "$linux"))"
  if [ -z "$windows" ] || [ "$shared" != "$windows" ]; then
    echo "Windows and Linux test names differ (< Linux only, > Windows only):"
    diff <(echo "$shared") <(echo "$windows") | grep '^[<>]' || true
    record_stage "windows test names" 0 0 "differ from Linux's"
  else
    echo "windows test names: $(wc -l <<<"$windows"), the same as on Linux in the same programs;" \
      "Linux only: $(comm -23 <(cut -f1 <<<"$linux" | sort -u) <(echo "$programs") | tr '\n' ' ')"
  fi
  run_ctest_stage windows "$build" "$winJobs"
  wineserver -k || true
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

print_verdict
exit $status
