# Makes, with the ffmpeg program's built-in test sources, the media the fuzz
# targets of the FFmpeg plug-in and of tamrel-play's reader start from:
# short elementary streams of every codec the plug-in decodes (the valid
# samples a decoder sees before the input's), and a few small container
# files for the reader's seed corpus. Made at build time rather than stored.
#   cmake -DFFMPEG=<program> -DCLIPS=<directory> -DSEEDS=<directory> -P MakeFuzzClips.cmake
file(MAKE_DIRECTORY ${CLIPS} ${SEEDS})
set(video "-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 6")
set(h264.h264 "${video} -c:v libx264 -preset veryfast -g 3 -x264-params bframes=1:scenecut=0 -pix_fmt yuv420p -f h264")
set(hevc.hevc "${video} -c:v libx265 -preset ultrafast -x265-params keyint=3:min-keyint=3:bframes=1:scenecut=0:log-level=error -pix_fmt yuv420p -f hevc")
set(mjpeg.mjpeg "-f lavfi -i testsrc=size=48x32:rate=25 -frames:v 3 -c:v mjpeg -pix_fmt yuvj422p -f mjpeg")
set(mpeg4.m4v "${video} -c:v mpeg4 -g 3 -bf 1 -f m4v")
set(mulaw.wav "-f lavfi -i sine=frequency=1000:sample_rate=8000:duration=0.1 -c:a pcm_mulaw")
set(alaw.wav "-f lavfi -i sine=frequency=1000:sample_rate=8000:duration=0.1 -c:a pcm_alaw")
set(aac.aac "-f lavfi -i sine=frequency=1000:sample_rate=16000:duration=0.2 -ac 1 -c:a aac -b:a 24k -f adts")
# Containers: a few pictures and a little sound each, a few kilobytes.
set(av "-f lavfi -i testsrc=size=32x24:rate=10 -f lavfi -i sine=frequency=500:sample_rate=8000 -t 0.3")
set(h264_aac.mp4 "${av} -c:v libx264 -preset veryfast -g 2 -pix_fmt yuv420p -c:a aac -b:a 16k")
set(hevc_alaw.mov "${av} -c:v libx265 -preset ultrafast -x265-params keyint=2:log-level=error -pix_fmt yuv420p -tag:v hvc1 -c:a pcm_alaw")
set(mpeg4_mulaw.mkv "${av} -c:v mpeg4 -g 2 -c:a pcm_mulaw")
set(mjpeg.avi "${av} -c:v mjpeg -an")
set(h264_aac.ts "${av} -c:v libx264 -preset veryfast -g 2 -pix_fmt yuv420p -c:a aac -b:a 16k")

foreach(name h264.h264 hevc.hevc mjpeg.mjpeg mpeg4.m4v mulaw.wav alaw.wav aac.aac)
  separate_arguments(arguments UNIX_COMMAND "${${name}}")
  execute_process(COMMAND ${FFMPEG} -nostdin -y -v error ${arguments} ${CLIPS}/${name}
    RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "ffmpeg could not make ${name}: ${errors}")
  endif()
endforeach()
foreach(name h264_aac.mp4 hevc_alaw.mov mpeg4_mulaw.mkv mjpeg.avi h264_aac.ts)
  separate_arguments(arguments UNIX_COMMAND "${${name}}")
  execute_process(COMMAND ${FFMPEG} -nostdin -y -v error ${arguments} ${SEEDS}/${name}
    RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "ffmpeg could not make ${name}: ${errors}")
  endif()
endforeach()
# The elementary streams and a WAV file are inputs of the reader too.
foreach(name h264.h264 mpeg4.m4v aac.aac mulaw.wav)
  file(COPY ${CLIPS}/${name} DESTINATION ${SEEDS})
endforeach()
