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

foreach(name gop.mp4 gop.mkv gop.h264 long.mp4 sound.wav ffv1.mkv)
  separate_arguments(arguments UNIX_COMMAND "${${name}}")
  execute_process(COMMAND ${FFMPEG} -nostdin -y -v error ${arguments} ${OUT}/${name}
    RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "ffmpeg could not make ${name}: ${errors}")
  endif()
endforeach()
