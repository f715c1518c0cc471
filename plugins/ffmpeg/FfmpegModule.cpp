// Entry point of the FFmpeg codec module: one plug-in class per codec type,
// registered under the codec plug-in type (PluginModule.h). The class ids and
// codec types are the public ones of CodecTypes.h.
#include <new>

#include "CodecTypes.h"
#include "FfmpegAudioDecoder.h"
#include "FfmpegCodecEntry.h"
#include "FfmpegVideoDecoder.h"
#include "PluginModule.h"

namespace Tamrel {
namespace {

// The last two values of each entry are failOnDamage and layoutFromHost. Entries need static
// storage, because they serve as template arguments below and decoders keep references to them.
const FfmpegCodecEntry kH264 = {kFfmpegH264DecoderClassId, kCodecTypeH264, kDecoderKindVideo,
                                AV_CODEC_ID_H264, "H.264 video decoder", false, false};
// failOnDamage is true here, which makes the video decoder's Open add AV_EF_EXPLODE to
// err_recognition.
const FfmpegCodecEntry kHevc = {kFfmpegHevcDecoderClassId, kCodecTypeHevc, kDecoderKindVideo,
                                AV_CODEC_ID_HEVC, "HEVC video decoder", true, false};
const FfmpegCodecEntry kMjpeg = {kFfmpegMjpegDecoderClassId, kCodecTypeMjpeg, kDecoderKindVideo,
                                 AV_CODEC_ID_MJPEG, "MJPEG video decoder", true, false};
const FfmpegCodecEntry kMpeg4 = {kFfmpegMpeg4VideoDecoderClassId, kCodecTypeMpeg4Video, kDecoderKindVideo,
                                 AV_CODEC_ID_MPEG4, "MPEG-4 part 2 video decoder", false, false};
// layoutFromHost is true for both G.711 entries; without it SetOption would refuse "sample_rate"
// and "channels".
const FfmpegCodecEntry kMuLaw = {kFfmpegG711MuLawDecoderClassId, kCodecTypeG711MuLaw, kDecoderKindAudio,
                                 AV_CODEC_ID_PCM_MULAW, "G.711 mu-law audio decoder", false, true};
const FfmpegCodecEntry kALaw = {kFfmpegG711ALawDecoderClassId, kCodecTypeG711ALaw, kDecoderKindAudio,
                                AV_CODEC_ID_PCM_ALAW, "G.711 A-law audio decoder", false, true};
const FfmpegCodecEntry kAac = {kFfmpegAacDecoderClassId, kCodecTypeAac, kDecoderKindAudio, AV_CODEC_ID_AAC,
                               "AAC audio decoder", false, false};

// The entry is a template argument, so each codec gets its own creator function that takes no
// parameters and fits a plain function pointer in the class table. Nothing checks the entry's
// kind, so a video entry must be paired with this one and an audio entry with CreateAudio.
template <const FfmpegCodecEntry& entry>
Plugin* CreateVideo() {
  return new (std::nothrow) FfmpegVideoDecoder(entry);
}

template <const FfmpegCodecEntry& entry>
Plugin* CreateAudio() {
  // nothrow turns a failed allocation into a null result instead of an exception. A codec absent
  // from libavcodec still yields an object, whose GetError reports it.
  return new (std::nothrow) FfmpegAudioDecoder(entry);
}

}  // namespace
}  // namespace Tamrel

// Both tables are function-local statics, built once and valid after the return, so the caller
// must not free them. A new codec needs an entry above and a row here.
extern "C" TAMREL_PLUGIN_EXPORT const Tamrel::PluginModuleInfo* TamrelGetPluginModule() {
  using namespace Tamrel;
  // Built on first call, after the Guid constants of the module are set.
  static const PluginClassInfo classes[] = {
      {kCodecPluginTypeId, kH264.classId, kH264.name, &CreateVideo<kH264>},
      {kCodecPluginTypeId, kHevc.classId, kHevc.name, &CreateVideo<kHevc>},
      {kCodecPluginTypeId, kMjpeg.classId, kMjpeg.name, &CreateVideo<kMjpeg>},
      {kCodecPluginTypeId, kMpeg4.classId, kMpeg4.name, &CreateVideo<kMpeg4>},
      {kCodecPluginTypeId, kMuLaw.classId, kMuLaw.name, &CreateAudio<kMuLaw>},
      {kCodecPluginTypeId, kALaw.classId, kALaw.name, &CreateAudio<kALaw>},
      {kCodecPluginTypeId, kAac.classId, kAac.name, &CreateAudio<kAac>},
  };
  // The count is derived from the array, 7 for the rows above, so it follows when a row is added.
  static const PluginModuleInfo info = {kPluginAbiVersion, uint32_t(sizeof(classes) / sizeof(classes[0])),
                                        classes};
  return &info;
}
