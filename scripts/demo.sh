#!/usr/bin/env bash
# Sets up a fresh machine, builds the library and its host programs, and
# runs them: first the synthetic-clip player (tamrel-demo-host), then
# tamrel-play on its built-in H.264 clip, which writes a contact sheet of the
# frames it played to tamrel-play-contact-sheet.png in the current directory.
# With arguments, only tamrel-play is built and run, with them (a file of
# your own to play, and options).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
export CC=clang CXX=clang++
build="$root/build/demo"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMREL_BUILD_TESTS=OFF >/dev/null
play="$build/tools/tamrel-play/tamrel-play"
if [ $# -gt 0 ]; then
  # A file of your own (and tamrel-play's options): just that is played.
  cmake --build "$build" -j "$(nproc)" --target tamrel-play
  exec "$play" "$@"
fi
cmake --build "$build" -j "$(nproc)" --target tamrel-demo-host tamrel-play tamrel-preview
echo "=== tamrel-demo-host: a synthetic clip, played every way ==="
"$build/examples/tamrel-demo-host"
echo
echo "=== tamrel-play: an H.264 clip through the search client and the FFmpeg plug-in ==="
# No window here, also on a display: these runs write contact sheets.
"$play" --no-window --no-progress
echo "--- key frames only, eight times faster ---"
"$play" --no-window --no-progress --key-frames-only --speed 8 --contact-sheet tamrel-play-key-frames.png
echo "--- backward, every picture, group of pictures by group ---"
"$play" --no-window --no-progress --backward --speed 2 --contact-sheet tamrel-play-backward.png
echo "--- four streams at once, on four media threads, as a mosaic ---"
"$play" --no-window --no-progress --streams 4 --threads 4 --contact-sheet tamrel-play-mosaic.png
echo
echo "=== tamrel-preview: the preview client renders the clip's first picture ==="
"$build/tools/tamrel-play/tamrel-preview" - tamrel-preview.png
