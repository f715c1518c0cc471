#!/usr/bin/env bash
# Makes default.mp4, the clip built into tamrel-play, from FFmpeg's test
# source: 4 s of 320x240 at 25 frames per second, H.264 with a key frame
# every 25 pictures and no reordered pictures (so that backward play shows
# exactly the forward pictures), the index in front (faststart), and no
# encoder notes in the stream (SEI units are dropped).
set -euo pipefail
cd "$(dirname "$0")"
ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 4 \
  -c:v libx264 -preset medium -crf 23 -g 25 -x264-params bframes=0:scenecut=0 -pix_fmt yuv420p \
  -bsf:v filter_units=remove_types=6 -map_metadata -1 -metadata:s:v:0 encoder=testsrc2 -fflags +bitexact -flags:v +bitexact \
  -movflags +faststart default.mp4
