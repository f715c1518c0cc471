#!/usr/bin/env bash
# Runs every fuzz target of fuzz/ for SECONDS seconds, all at once, and
# prints per target the executions, the coverage reached and the crashes
# found. Exits non-zero when any target found a crash, a hang or a runaway
# allocation, after printing each such input (as base64, so it can be made
# again from the log) with the failure it shows and how to replay it.
#
#   scripts/fuzz.sh SECONDS [TARGET...]
#
# FUZZ_CORES caps the cores all targets share (default: all of them); each
# target gets an equal share, at least one worker. The build goes to
# build/fuzz (clang, libFuzzer, address and undefined behaviour sanitizers),
# the growing corpora to build/fuzz/corpora, and the logs and what the
# targets found to build/fuzz/fuzz-run (cleared by the next run). A finding worth keeping goes into
# fuzz/regressions/<target>/ once its fault is fixed: the test suite replays
# it in every build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]] || [ "$1" -lt 1 ]; then
  echo "usage: scripts/fuzz.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds="$1"
shift
"$root/scripts/deps.sh"

export CC=clang CXX=clang++
build="$root/build/fuzz"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMREL_BUILD_FUZZERS=ON >/dev/null
jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8
cmake --build "$build" -j "$jobs" --target tamrel_fuzzers >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for conf in "$build"/fuzz/*.fuzz; do
    name="$(basename "$conf" .fuzz)"
    [ -x "$build/fuzz/$name" ] && targets+=("$name")
  done
fi
cores="${FUZZ_CORES:-$(nproc)}"
workers=$((cores / ${#targets[@]}))
[ "$workers" -lt 1 ] && workers=1

# Leaks are failures too; a report names the whole stack.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run="$build/fuzz-run"
rm -rf "$run"
mkdir -p "$run"
pids=()
for name in "${targets[@]}"; do
  conf="$build/fuzz/$name.fuzz"
  if [ ! -x "$build/fuzz/$name" ] || [ ! -f "$conf" ]; then
    echo "no fuzz target $name" >&2
    exit 2
  fi
  dictionary="" seeds=""
  # shellcheck disable=SC1090
  . "$conf"
  corpus="$build/corpora/$name"
  findings="$run/findings/$name"
  mkdir -p "$corpus" "$findings"
  # shellcheck disable=SC2086
  (cd "$run" && exec "$build/fuzz/$name" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$seconds" -timeout=25 -rss_limit_mb=3072 -dict="$dictionary" \
    -artifact_prefix="$findings/" "$corpus" $seeds >"$run/$name.log" 2>&1) &
  pids+=($!)
done
echo "fuzzing ${#targets[@]} target(s) for ${seconds} s, ${workers} worker(s) each"
for pid in "${pids[@]}"; do wait "$pid" || true; done

status=0
# Executions and failures come from the fork mode's last status line:
#   #RUNS: cov: C ft: F corp: N exec/s E oom/timeout/crash: O/T/C time: ...
# Coverage comes from one fresh pass over the seeds and the corpus the run
# grew from them (the fork mode's own count grows with every job that loads
# a plug-in module again): edges reached, of the edges instrumented in the
# program and its plug-in modules (FFmpeg's libraries are not instrumented).
printf '%-24s %14s %18s %10s %8s %22s\n' target executions "coverage (edges)" features corpus "crashes (oom/hang/crash)"
for name in "${targets[@]}"; do
  line="$(grep -E '^#[0-9]+: cov: ' "$run/$name.log" | tail -n 1 || true)"
  if [ -z "$line" ]; then
    printf '%-24s did not run:\n' "$name"
    tail -n 20 "$run/$name.log"
    status=1
    continue
  fi
  read -r runs failures <<<"$(sed -E 's/^#([0-9]+): .*oom\/timeout\/crash: ([0-9\/]+).*/\1 \2/' <<<"$line")"
  dictionary="" seeds=""
  # shellcheck disable=SC1090
  . "$build/fuzz/$name.fuzz"
  # In the run's folder, with the run's memory limit: the pass goes over the
  # whole corpus in one process, and whatever it would write on running out
  # (an oom-* file) belongs with the run's findings, not in the caller's
  # folder.
  # shellcheck disable=SC2086
  (cd "$run" && "$build/fuzz/$name" -rss_limit_mb=3072 -runs=0 "$build/corpora/$name" $seeds >"$run/$name.coverage" 2>&1 ||
    true) 2>/dev/null
  inited="$(grep -E '^#[0-9]+[[:space:]]+INITED cov: ' "$run/$name.coverage" | tail -n 1 || true)"
  edges="$(sed -n -E 's/^INFO: Loaded [0-9]+ modules +\(([0-9]+) inline 8-bit counters\).*/\1/p' "$run/$name.coverage" |
    awk '{ total += $1 } END { print total + 0 }')"
  if [ -n "$inited" ]; then
    read -r cov ft corp <<<"$(sed -E 's/.*INITED cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+).*/\1 \2 \3/' <<<"$inited")"
    coverage="$cov/$edges"
  else
    coverage="?" ft="?" corp="?"
  fi
  printf '%-24s %14s %18s %10s %8s %22s\n' "$name" "$runs" "$coverage" "$ft" "$corp" "$failures"
done

for name in "${targets[@]}"; do
  shown=0
  # Smallest first: the fork mode keeps every input that failed, often the
  # same fault many times over.
  for input in $(ls -S -r "$run/findings/$name" 2>/dev/null); do
    input="$run/findings/$name/$input"
    [ -f "$input" ] || continue
    # An input that merely took long (over 10 s once) is kept, not a failure.
    case "$(basename "$input")" in
      slow-unit-*)
        echo "$name: a slow input (kept as $input)"
        continue
        ;;
    esac
    status=1
    mkdir -p "$run/reports/$name"
    report="$run/reports/$name/$(basename "$input")"
    # (In a subshell of its own, so the shell's note of the abort stays out.)
    ("$build/fuzz/$name" -timeout=25 -rss_limit_mb=3072 "$input" >"$report" 2>&1 || true) 2>/dev/null
    echo
    echo "=== $name: $(basename "$input") ($(stat -c %s "$input") bytes) ==="
    grep -m 1 -E '^SUMMARY|^fuzz target:|runtime error|ERROR: libFuzzer' "$report" || echo "(did not fail again alone: see $run/$name.log)"
    echo "input, base64 (base64 -d > input):"
    base64 -w 76 "$input"
    echo "replay: $build/fuzz/$name $input"
    echo "        or, without libFuzzer, in any build: fuzz/${name}_replay $input"
    shown=$((shown + 1))
    if [ "$shown" -le 3 ]; then
      echo "--- failure ---"
      # The report from its first line, without the shadow memory map.
      sed -n -E '/^==[0-9]+==ERROR|^fuzz target:|runtime error|^ALARM|==[0-9]+== ERROR: libFuzzer/,$p' "$report" |
        grep -v -E '^(INFO|Running|Executed|MS:|\*\*\*)' | sed -E '/^Shadow bytes around/,/^==[0-9]+==ABORTING/d' | head -n 80
    fi
  done
done
exit $status
