# Makes the clips of tamrel-play's tests with the ffmpeg program from its
# built-in test sources. Run as a test fixture, so clips are made once per
# test run.
#   cmake -DFFMPEG=<program> -DOUT=<directory> -P MakePlayClips.cmake
file(MAKE_DIRECTORY ${OUT})
# Two seconds of 176x144 at 25 pictures a second, a key frame every 10, no
# reordered pictures: the same pictures in three containers.
set(gop "-f lavfi -i testsrc=size=176x144:rate=25 -t 2 -c:v libx264 -preset veryfast -g 10 -x264-params bframes=0:scenecut=0 -pix_fmt yuv420p")
set(gop.mp4 "${gop} -movflags +faststart")
set(gop.mkv "${gop}")
set(gop.h264 "${gop} -f h264")
# 600 small pictures: more than the client buffers before it asks to pause.
set(long.mp4 "-f lavfi -i testsrc=size=64x64:rate=25 -t 24 -c:v libx264 -preset veryfast -g 50 -x264-params bframes=0:scenecut=0 -pix_fmt yuv420p")
# Sound only; and a video codec the plug-in does not decode, beside sound it does.
set(sound.wav "-f lavfi -i sine=frequency=1000:sample_rate=8000:duration=0.5 -c:a pcm_mulaw")
set(ffv1.mkv "-f lavfi -i testsrc=size=64x64:rate=25 -f lavfi -i sine=sample_rate=8000 -t 0.5 -c:v ffv1 -c:a pcm_alaw")

# Real-world files: reordered pictures (two B-frames between references, a
# key frame every 12 pictures) in Matroska, whose demuxer gives the first
# packets no decoding time, and in MPEG-TS, whose seeks land inexactly.
set(bframes "-f lavfi -i testsrc=size=176x144:rate=25 -t 2 -pix_fmt yuv420p")
set(x264_bframes "-c:v libx264 -preset veryfast -g 12 -x264-params bframes=2:b-adapt=0:scenecut=0")
set(h264_bframes.mkv "${bframes} ${x264_bframes}")
set(hevc_bframes.mkv "${bframes} -c:v libx265 -preset ultrafast -x265-params keyint=12:min-keyint=12:bframes=2:b-adapt=0:scenecut=0:log-level=error")
set(h264_bframes.ts "${bframes} ${x264_bframes}")
# AVI gives no presentation times to the I and P pictures of MPEG-4 with
# B-frames (each is shown when the next one is decoded), and none at all to
# H.264.
set(mpeg4_bframes.avi "${bframes} -c:v mpeg4 -bf 2 -g 12 -q:v 4")
set(h264_bframes.avi "${bframes} ${x264_bframes}")
# Open groups: key frames that are not IDR pictures, and B-frames after
# them that refer to the group before.
set(h264_open_gop.mp4 "${bframes} -c:v libx264 -preset veryfast -g 12 -x264-params bframes=2:b-adapt=0:scenecut=0:open-gop=1")
# Odd 4:2:0 size (the MPEG-4 encoder takes it; x264 does not), and tiny.
set(odd_321x241.mp4 "-f lavfi -i testsrc=size=321x241:rate=25 -t 1 -pix_fmt yuv420p -c:v mpeg4 -g 10 -q:v 4")
# Long groups (three seconds), for an edit that leaves most of one out.
set(h264_long_gop.mp4 "-f lavfi -i testsrc=size=176x144:rate=25 -t 4 -pix_fmt yuv420p ${x264_bframes} -g 75")
# 25 pictures a second with one left out: an average rate of 49/2.
set(gap_25fps.mp4 "-f lavfi -i testsrc=size=64x64:rate=25 -t 2 -vf select=not(eq(n\\\\,10)) -fps_mode passthrough -pix_fmt yuv420p -c:v libx264 -preset veryfast")
set(tiny_16x16.mp4 "-f lavfi -i testsrc=size=16x16:rate=25 -t 1 -pix_fmt yuv420p -c:v libx264 -preset veryfast -g 10")

foreach(name gop.mp4 gop.mkv gop.h264 long.mp4 sound.wav ffv1.mkv h264_bframes.mkv hevc_bframes.mkv h264_bframes.ts
             mpeg4_bframes.avi h264_bframes.avi h264_open_gop.mp4 h264_long_gop.mp4 odd_321x241.mp4 gap_25fps.mp4 tiny_16x16.mp4)
  separate_arguments(arguments UNIX_COMMAND "${${name}}")
  execute_process(COMMAND ${FFMPEG} -nostdin -y -v error ${arguments} ${OUT}/${name}
    RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "ffmpeg could not make ${name}: ${errors}")
  endif()
endforeach()

# Made from those: the TS cut to start on pictures before a key frame
# (copied as they are), and an MP4 whose edit list starts 0.3 s in, so the
# first pictures of its first group are decoded but not shown.
set(derived_h264_cut.ts "-i ${OUT}/h264_bframes.ts -ss 0.3 -c copy -copyinkf")
set(derived_h264_edit_list.mp4 "-ss 0.3 -i ${OUT}/h264_open_gop.mp4 -c copy")
set(derived_h264_long_edit_list.mp4 "-ss 2 -i ${OUT}/h264_long_gop.mp4 -c copy")
foreach(name h264_cut.ts h264_edit_list.mp4 h264_long_edit_list.mp4)
  separate_arguments(arguments UNIX_COMMAND "${derived_${name}}")
  execute_process(COMMAND ${FFMPEG} -nostdin -y -v error ${arguments} ${OUT}/${name}
    RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "ffmpeg could not make ${name}: ${errors}")
  endif()
endforeach()

# What FFmpeg itself shows of each of them: one MD5 per picture, in display
# order, with its time.
foreach(name h264_bframes.mkv hevc_bframes.mkv h264_bframes.ts mpeg4_bframes.avi h264_cut.ts h264_open_gop.mp4 h264_edit_list.mp4
             h264_long_edit_list.mp4 odd_321x241.mp4 tiny_16x16.mp4)
  execute_process(COMMAND ${FFMPEG} -nostdin -y -v quiet -i ${OUT}/${name} -map 0:v:0 -pix_fmt yuv420p
      -fps_mode passthrough -f framemd5 ${OUT}/${name}.framemd5
    RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "ffmpeg could not decode ${name}: ${errors}")
  endif()
endforeach()

# What FFmpeg shows of a clip's key frames alone, for play by key frames.
foreach(name h264_bframes.mkv)
  execute_process(COMMAND ${FFMPEG} -nostdin -y -v quiet -skip_frame nokey -i ${OUT}/${name} -map 0:v:0
      -pix_fmt yuv420p -fps_mode passthrough -f framemd5 ${OUT}/${name}.keys.framemd5
    RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "ffmpeg could not decode the key frames of ${name}: ${errors}")
  endif()
endforeach()

# Pictures with sound (AAC, stereo, 48 kHz) for synchronised play, and
# FFmpeg's own decoding of the sound as 16-bit samples.
execute_process(COMMAND ${FFMPEG} -nostdin -y -v error -f lavfi -i testsrc=size=176x144:rate=25
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -pix_fmt yuv420p -c:v libx264 -preset veryfast -g 12
    -x264-params bframes=2:scenecut=0 -c:a aac -ac 2 ${OUT}/av_aac.mp4
  RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ffmpeg could not make av_aac.mp4: ${errors}")
endif()
execute_process(COMMAND ${FFMPEG} -nostdin -y -v error -i ${OUT}/av_aac.mp4 -map 0:a -f s16le -acodec pcm_s16le
    ${OUT}/av_aac.mp4.s16
  RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ffmpeg could not decode av_aac.mp4: ${errors}")
endif()
