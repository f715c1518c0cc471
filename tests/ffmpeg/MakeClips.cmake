# Makes the test clips with the ffmpeg program from its built-in test
# sources: small elementary streams of every codec the FFmpeg plug-in
# decodes. Run as a test fixture, so clips are made once per test run.
#   cmake -DFFMPEG=<program> -DOUT=<directory> -P MakeClips.cmake
file(MAKE_DIRECTORY ${OUT})
set(video "-f lavfi -i testsrc=size=176x144:rate=25 -frames:v 12")
# I and P pictures only, a key frame every 4 pictures.
set(h264.h264 "${video} -c:v libx264 -preset veryfast -g 4 -x264-params bframes=0:scenecut=0 -pix_fmt yuv420p -f h264")
set(hevc.hevc "${video} -c:v libx265 -preset ultrafast -x265-params keyint=4:min-keyint=4:bframes=0:open-gop=0:scenecut=0:log-level=error -pix_fmt yuv420p -f hevc")
set(mjpeg.mjpeg "${video} -c:v mjpeg -pix_fmt yuvj422p -f mjpeg")
set(mpeg4.m4v "${video} -c:v mpeg4 -g 4 -bf 0 -f m4v")
# With reordered (B) pictures, which the decoders hold back.
set(h264_reordered.h264 "${video} -c:v libx264 -preset veryfast -g 12 -x264-params bframes=2:b-adapt=0:scenecut=0 -pix_fmt yuv420p -f h264")
set(mpeg4_reordered.m4v "${video} -c:v mpeg4 -g 12 -bf 1 -f m4v")
# Reordered pictures as encoders make them, in MPEG-TS (decoding and
# presentation times on every packet): x264 with three B-frames, x264 with
# open groups, x265 with its defaults (open groups, B-frames), MPEG-4 with
# two B-frames, one long group of 250, all intra, and 1080p.
set(gop "-f lavfi -i testsrc=size=176x144:rate=25 -frames:v 60")
set(b3_h264.ts "${gop} -c:v libx264 -preset veryfast -g 25 -x264-params bframes=3:scenecut=0 -pix_fmt yuv420p")
set(open_h264.ts "${gop} -c:v libx264 -preset veryfast -g 25 -x264-params bframes=3:open-gop=1:scenecut=0 -pix_fmt yuv420p")
set(default_hevc.ts "${gop} -c:v libx265 -preset ultrafast -x265-params keyint=25:min-keyint=25:log-level=error -pix_fmt yuv420p")
set(b2_mpeg4.ts "${gop} -c:v mpeg4 -g 25 -bf 2")
set(long_h264.ts "-f lavfi -i testsrc=size=176x144:rate=25 -frames:v 260 -c:v libx264 -preset veryfast -g 250 -x264-params bframes=3:scenecut=0 -pix_fmt yuv420p")
set(intra_h264.ts "${gop} -c:v libx264 -preset veryfast -g 1 -pix_fmt yuv420p")
# Groups of 7, 3, 20, 4 and 26 pictures, with B-frames.
set(varied_h264.ts "${gop} -c:v libx264 -preset veryfast -g 1000 -force_key_frames 0,0.28,0.4,1.2,1.36 -x264-params bframes=3:scenecut=0 -pix_fmt yuv420p")
set(hd_h264.ts "-f lavfi -i testsrc=size=1920x1080:rate=25 -frames:v 30 -c:v libx264 -preset ultrafast -g 15 -x264-params bframes=2:scenecut=0 -pix_fmt yuv420p")
set(mulaw.wav "-f lavfi -i sine=frequency=1000:sample_rate=8000:duration=0.5 -c:a pcm_mulaw")
set(alaw.wav "-f lavfi -i sine=frequency=1000:sample_rate=8000:duration=0.5 -c:a pcm_alaw")
set(aac.aac "-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=1 -ac 2 -c:a aac -b:a 96k -f adts")
# Containers for the host's reader: one second, a key frame every 5 pictures.
set(av "-f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=frequency=1000:sample_rate")
set(h264_aac.mp4 "${av}=48000 -t 1 -c:v libx264 -preset veryfast -g 5 -x264-params bframes=0:scenecut=0 -pix_fmt yuv420p -c:a aac -b:a 64k")
set(hevc_alaw.mov "${av}=8000 -t 1 -c:v libx265 -preset ultrafast -x265-params keyint=5:min-keyint=5:bframes=0:scenecut=0:log-level=error -pix_fmt yuv420p -tag:v hvc1 -c:a pcm_alaw")
set(mpeg4_mulaw16k.mkv "${av}=16000 -t 1 -c:v mpeg4 -g 5 -c:a pcm_mulaw")
set(mjpeg_pcm.avi "${av}=16000 -t 1 -c:v mjpeg -c:a pcm_s16le")
# H.264 with its parameter sets taken out of the stream: key frames the
# reader has no parameter sets to put in front of.
set(h264_no_parameter_sets.ts "${video} -c:v libx264 -preset veryfast -g 4 -pix_fmt yuv420p -bsf:v filter_units=remove_types=7|8")
set(pcm_only.wav "-f lavfi -i sine=frequency=1000:sample_rate=8000:duration=0.2 -c:a pcm_s16le")

foreach(name h264.h264 hevc.hevc mjpeg.mjpeg mpeg4.m4v h264_reordered.h264 mpeg4_reordered.m4v
             b3_h264.ts open_h264.ts default_hevc.ts b2_mpeg4.ts long_h264.ts intra_h264.ts varied_h264.ts hd_h264.ts
             mulaw.wav alaw.wav aac.aac h264_aac.mp4 hevc_alaw.mov mpeg4_mulaw16k.mkv mjpeg_pcm.avi
             pcm_only.wav h264_no_parameter_sets.ts)
  separate_arguments(arguments UNIX_COMMAND "${${name}}")
  execute_process(COMMAND ${FFMPEG} -nostdin -y -v error ${arguments} ${OUT}/${name}
    RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "ffmpeg could not make ${name}: ${errors}")
  endif()
endforeach()

# The AAC track of the MP4 as the ADTS muxer writes it, to compare framing.
execute_process(COMMAND ${FFMPEG} -nostdin -y -v error -i ${OUT}/h264_aac.mp4 -vn -c:a copy -f adts
    ${OUT}/h264_aac_audio.aac RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ffmpeg could not extract the AAC track: ${errors}")
endif()
