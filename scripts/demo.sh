#!/usr/bin/env bash
# Builds the library and runs the example host.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
export CC=clang CXX=clang++
build="$root/build/demo"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tamrel-demo-host
"$build/examples/tamrel-demo-host" "$@"
