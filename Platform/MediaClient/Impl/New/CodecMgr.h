// CodecMgr: decodes the encoded samples of one stream into raw records,
// pictures in the first output format the decoder can produce, or PCM sound.
//
// It holds at most one decoder, a codec plug-in instance made through the
// shared PluginLoader and chosen by the sample's codec type: first among the
// plug-in classes the preference table names for that type, then among all
// loaded classes. The decoder is kept across samples until ReleaseDecoder,
// destruction, or a decode of the other medium.
//
// Threads and locks: CodecMgr has no locks. Its owner serialises every call:
// the multiple stream manager holds its decoder lock across each call, the
// preview client calls only from its worker thread. Plug-in instances are
// made, used and destroyed on the calling thread.
//
// Ownership: the allocator and the plug-in loader are borrowed and never
// destroyed here; the decoder is owned. Input samples are only read. A decoded
// record returned with result 0 belongs to the caller, who gives it back
// through the allocator; on any other result no record is handed out.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>

#include "Codec.h"
#include "Guid.h"
#include "PluginLoader.h"
#include "Stream.h"
#include "StreamAllocator.h"

namespace Tamrel {

class AudioDecoder;
class VideoDecoder;

class CodecMgr {
 public:
  // Codec type -> plug-in classes to try first for it, in order.
  using Preferences = std::map<Guid, std::list<Guid>>;

  // Room given to an audio decoder for the sound of one sample.
  static constexpr uint32_t kAudioCapacity = 512000;

  CodecMgr();
  // Gives the decoder back (ReleaseDecoder); the allocator and the loader are
  // not touched.
  virtual ~CodecMgr();
  CodecMgr(const CodecMgr&) = delete;
  CodecMgr& operator=(const CodecMgr&) = delete;

  virtual void SetStreamAllocator(StreamAllocator* allocator);
  // Replaces the whole table, built-in entries included.
  virtual void SetDecoderPreferences(const Preferences& preferences);
  // Replaces the list of picture formats, in order of preference.
  virtual void SetOutputFormats(const std::deque<uint32_t>& formats);
  virtual void SetPluginLoader(PluginLoader* loader);
  // The codec type the held video decoder was made for; the null Guid when
  // none is held.
  virtual void GetCodecType(Guid& codecType);
  // 0: output holds a new record of PCM sound. 104 a malformed or unencoded
  // sample; 1704 no ready audio decoder; 102 no record could be allocated;
  // 127 the decoder reported more sound than it was given room for; else the
  // decoder's own failure.
  virtual int DecodeAudio(Stream* input, Stream*& output);
  // 0: output holds a new record with the picture. 104 a malformed or
  // unencoded sample; 1704 waiting for a key frame; 1801 no listed format can
  // be produced (or no decoder); 102 no record could be allocated; 127 the
  // decoder reported a longer picture than it was given room for; else the
  // decoder's own result (1705: no picture this time).
  virtual int DecodeVideo(Stream* input, Stream*& output);
  // 0 the video decoder for the sample's codec type can produce the format,
  // 127 it cannot, 1 no sample or no decoder. Makes the decoder when needed.
  virtual int CheckOutputFormat(Stream* input, uint32_t pixelFormat);
  // Shuts the held decoder down and deletes it. The next picture a decoder
  // is given afterwards must be a key frame.
  virtual void ReleaseDecoder();

 private:
  // A plug-in of the given kind that accepts codecType, or null.
  Codec* ChoosePlugin(const Guid& codecType, int32_t kind);
  // The instance when it passes the test for codecType and kind; otherwise
  // it is shut down and deleted and null is returned.
  static Codec* TestInstance(Plugin* instance, const Guid& codecType, int32_t kind);
  static void DestroyInstance(Plugin* instance);
  VideoDecoder* GetVideoDecoder(const Guid& codecType);
  AudioDecoder* GetAudioDecoder(const Guid& codecType);
  // A picture passed the key-frame check but will not reach the decoder, so
  // the pictures that depend on it must not reach it either.
  void LosePicture();

  StreamAllocator* allocator = nullptr;
  PluginLoader* pluginLoader = nullptr;   // never owned
  Codec* decoder = nullptr;               // owned
  // While set, DecodeVideo refuses dependent pictures.
  int32_t waitKeyFrame = 1;
  // The codec type the held video decoder was made for.
  Guid codecType;
  Preferences preferences;
  std::deque<uint32_t> outputFormats;
  // Whether the held decoder has been handed a key frame and every picture
  // since it. A decoder that has not is only ever given a key frame, even
  // where waitKeyFrame was cleared by a key frame that never reached it
  // (refused for lack of an output format, with no decoder to take it).
  bool decoderStarted = false;
};

}  // namespace Tamrel
