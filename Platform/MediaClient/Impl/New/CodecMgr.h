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
// Each private function says in the last line of its comment what it asks
// of its caller and does: `needs` what the caller must hold (always the
// owner's serialisation, so: nothing of its own), `takes` the locks it takes,
// `waits` what it may block on, and `host` which outside code it calls (the
// host's allocator, codec plug-ins).
//
// Ownership: the allocator and the plug-in loader are borrowed and never
// destroyed here; the decoder is owned. Input samples are only read. A decoded
// record returned with result 0 belongs to the caller, who gives it back
// through the allocator; on any other result no record is handed out.
// Inside, every record the manager holds is an OwnedStream; it becomes a
// plain Stream* only where it is handed out.
//
// Reordered pictures. A video decoder that reports picture identity (see
// VideoDecoder.h) may hand a picture out with a later sample than the one it
// was coded in, or keep it until it is drained. Each sample given to such a
// decoder is remembered (its header and extension block) until its picture
// comes out, and the picture's record is made from the sample it was coded
// in: its time (the sample's display time record when it has one, else its
// header time), frame type, tag, label, state and extension block. A decoder
// of the first generation is driven as before: each picture is stamped with
// the sample it came with, and it holds nothing to drain.
//
// Decoder threads. A video decoder that reports identity is asked to decode
// with frame threads, as many as its share of the machine's cores among all
// video decoders at work (DecoderThreads), through the options "thread_type"
// = "frame" and "threads" = N; a decoder that refuses them keeps its own.
// The share changes as streams come and go. At a key frame of forward play
// where the share now and the decoder's differ by a factor of two or more,
// the decoder is reopened with the share of now, provided that the stream's
// groups of pictures have shown themselves closed (GopShape: nothing after a
// key frame needs a picture before it) and that every picture the decoder
// still holds gets a record: the old decoder is drained to the end into
// those records, and they are handed out, in display order, before any
// picture of the new one (one per DecodeVideo or DrainVideo, as a held
// picture is). Where either fails the decoder is kept until the next key
// frame. No picture is lost or doubled by a reopen.
#pragma once

#include <cstdint>
#include <deque>
#include <thread>
#include <list>
#include <map>
#include <vector>

#include "Codec.h"
#include "CodecChoice.h"
#include "GopShape.h"
#include "Guid.h"
#include "OwnedStream.h"
#include "PluginLoader.h"
#include "Stream.h"
#include "StreamAllocator.h"

namespace Tamrel {

class AudioDecoder;
class VideoDecoder;

class CodecMgr {
 public:
  // Codec type -> plug-in classes to try first for it, in order.
  using Preferences = CodecChoice::Preferences;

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
  // be produced (or no decoder); 102 no record could be allocated (the
  // sample may be given again; any other dependent picture then waits for a
  // key frame); 127 the
  // decoder reported a longer picture than it was given room for; else the
  // decoder's own result (1705: no picture this time).
  virtual int DecodeVideo(Stream* input, Stream*& output);
  // The earliest display time among the pictures the video decoder still
  // holds back (only a decoder that reports identity holds any), those of a
  // decoder it replaced included; false when it holds none.
  bool EarliestHeldTime(int64_t& time) const;
  // 0 the video decoder for the sample's codec type can produce the format,
  // 127 it cannot, 1 no sample or no decoder. Makes the decoder when needed.
  virtual int CheckOutputFormat(Stream* input, uint32_t pixelFormat);
  // Shuts the held decoder down and deletes it, giving back the pictures of
  // a decoder it replaced. The next picture a decoder is given afterwards
  // must be a key frame.
  virtual void ReleaseDecoder();
  // The next picture the video decoder still holds back (first those of a
  // decoder it replaced): 0 with output holding its record (made as
  // DecodeVideo makes one); 1705 when it holds
  // none, after which the decoder starts again from a key frame; 102 no
  // record could be allocated (the picture stays held); else the decoder's
  // failure (the held pictures are then given up). A decoder of the first
  // generation, or none at all, gives 1705.
  virtual int DrainVideo(Stream*& output);
  // Throws away every picture the video decoder holds back, without making
  // a record for any (those of a decoder it replaced go back to the
  // allocator); the next picture it is given must be a key frame.
  virtual void DiscardVideo();
  // The header time of the sample in which the last picture handed out
  // (DecodeVideo or DrainVideo with result 0) was coded.
  virtual int64_t GetLastSourceTime();
  // Video decoder calls (DecodeFrame and DecodePicture, drains included)
  // since construction.
  virtual uint64_t GetDecoderCalls();
  // The threads the held video decoder was given when it was made (its
  // share, DecoderThreads); 0 when none is held or it refused the option.
  int GetDecoderThreads() const { return threadsTaken ? threadShare : 0; }

  // Samples remembered for pictures not yet out: more than any decoder
  // holds back (reordering depth plus frame threads); beyond it the oldest,
  // whose pictures the decoder dropped, are forgotten.
  static constexpr size_t kMaxPendingPictures = 64;

 private:
  // A sample given to a decoder that reports identity, kept until its
  // picture comes out.
  struct PendingPicture {
    uint64_t identity = 0;
    Stream header;                     // the sample's header, as it was given
    std::vector<uint8_t> extensions;   // and its extension block
    int64_t shownTime = 0;             // display time record, else header time
  };

  // What DecodeVideo learns of one sample on its way to the decoder.
  struct PictureJob {
    uint16_t frameType = 0;
    bool keyFrame = false;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t inputOffset = 0;  // the decoder input within the payload
    uint32_t inputLength = 0;
    uint32_t format = 0;       // the picture format chosen
    uint32_t capacity = 0;     // bytes of one picture in that format
  };

  // The held video decoder, made for codecType when none is held.
  // needs nothing; takes DecoderThreads' count; waits: no; host: plug-ins.
  VideoDecoder* GetVideoDecoder(const Guid& codecType);
  // The held audio decoder, made for codecType when none is held.
  // needs nothing; takes nothing; waits: no; host: plug-ins.
  AudioDecoder* GetAudioDecoder(const Guid& codecType);
  // A picture passed the key-frame check but will not reach the decoder, so
  // the pictures that depend on it must not reach it either.
  // needs nothing; takes nothing; waits: no; host: no.
  void LosePicture();

  // The steps of DecodeVideo, in order; each gives 0 to go on or the result
  // DecodeVideo returns.
  // The key-frame wait, then the geometry of the sample's header.
  // needs nothing; takes nothing; waits: no; host: no.
  int AdmitPicture(const Stream& input, PictureJob& job);
  // The first listed format the decoder can write (making the decoder).
  // needs nothing; takes DecoderThreads' count; waits: no; host: plug-ins.
  int ChooseFormat(Stream* input, PictureJob& job);
  // Whether a dependent picture may reach the decoder: one that has its key
  // frame, and not past a picture refused for memory.
  // needs nothing; takes nothing; waits: no; host: no.
  int CheckDependency(const Stream& input, const PictureJob& job);
  // The bytes of the picture, refusing a size that does not fit in 32 bits.
  // needs nothing; takes nothing; waits: no; host: no.
  int SizePicture(PictureJob& job);
  // Room for the largest extension block that may travel with the picture
  // out next: the sample's own or one still due.
  // needs nothing; takes nothing; waits: no; host: no.
  uint32_t ExtensionRoom(uint32_t inputExtensions) const;
  // No record for the picture: the sample may be given again (102).
  // needs nothing; takes nothing; waits: no; host: no.
  int RefuseForMemory(const Stream& input, const PictureJob& job);
  // Gives the sample to the decoder, remembering it when the decoder
  // reports identity; sourceIndex names the remembered sample the picture
  // came from (kNone: the input itself). The decoder's result.
  // needs nothing; takes nothing; waits: no (the plug-in may); host: the
  // plug-in.
  int RunDecoder(const Stream& input, const PictureJob& job, Stream& record, uint32_t& outputLength,
                 size_t& sourceIndex);
  // Hands the picture out stamped with its sample, or gives the record back
  // and settles a failure.
  // needs nothing; takes nothing; waits: no; host: allocator, the plug-in
  // (a discard after a failure).
  int FinishPicture(const Stream& input, const PictureJob& job, OwnedStream record, uint32_t outputLength,
                    size_t sourceIndex, int result, Stream*& output);

  // The decoder's output record sized for a picture of capacity bytes plus
  // extensionRoom bytes, or empty (102).
  // needs nothing; takes nothing; waits: no; host: allocator.
  OwnedStream AllocatePicture(uint32_t capacity, uint32_t extensionRoom);
  // Writes the header of a picture record from the sample it was coded in.
  // needs nothing; takes nothing; waits: no; host: no.
  void StampPicture(Stream& record, const Stream& source, const uint8_t* extensions, int64_t shownTime,
                    uint32_t format, int32_t width, int32_t height, uint32_t length);
  // The first picture made by a decoder since replaced, with result 0.
  // needs nothing; takes nothing; waits: no; host: no.
  int HandReady(Stream*& output);
  // Whether the decoder is to be reopened before this key frame: the share
  // has moved enough, the stream's groups are closed, and the decoder was
  // drained to the end into ready (records for all it holds were had).
  // needs nothing; takes DecoderThreads' registryLock; waits: no; host:
  // allocator, the plug-in (drains).
  bool ReadyToReopen(const Stream& input);
  // Records for every picture the decoder holds and, when all were had,
  // the decoder drained into them (ready); false, with nothing drained,
  // when one was refused.
  // needs nothing; takes nothing; waits: no; host: allocator, the plug-in.
  bool DrainAll();
  // One held picture drained into record, stamped with its sample; false
  // with result the decoder's (1705: none left), the record given back.
  // needs pending not empty; takes nothing; waits: no; host: the plug-in,
  // allocator.
  bool DrainInto(OwnedStream& record, int& result);
  // Destroys the drained decoder; the next call makes one anew.
  // needs nothing; takes DecoderThreads' registryLock; waits: no; host: the
  // plug-in.
  void ReopenDecoder();
  // Throws away what the decoder holds (not ready) and waits for a key frame.
  // needs nothing; takes nothing; waits: no; host: the plug-in.
  void DiscardHeld();
  // Forgets every remembered sample: the decoder holds no picture any more.
  // needs nothing; takes nothing; waits: no; host: no.
  void ForgetPending();
  // Where the sample of that identity is remembered, or kNone.
  // needs nothing; takes nothing; waits: no; host: no.
  static constexpr size_t kNone = SIZE_MAX;
  size_t FindPending(uint64_t identity) const;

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
  // Whether the held video decoder took kOptionPictureIdentity.
  bool reportsIdentity = false;
  // The held video decoder's share of the machine's threads (DecoderThreads);
  // 0 when no video decoder is held.
  int threadShare = 0;
  // Whether it took the frame-thread options (only then is it reopened).
  bool threadsTaken = false;
  // Whether it holds its feeding thread's borrowing turn (DecoderThreads),
  // handed back when it is released or reopened.
  bool borrowing = false;
  // The thread it is counted under among the decoders at work.
  std::thread::id feeder;
  GopShape gopShape;
  // Pictures of a decoder since replaced, in display order: handed out
  // before the pictures of the one held now.
  struct ReadyPicture {
    OwnedStream record;
    int64_t sourceTime = 0;  // the header time of the sample it was coded in
  };
  std::deque<ReadyPicture> ready;
  // The last picture was refused for want of a record (102): only that
  // sample (refusedTime) or a key frame may follow.
  bool refusedForMemory = false;
  int64_t refusedTime = 0;
  uint64_t nextIdentity = 1;
  std::deque<PendingPicture> pending;  // in the order given to the decoder
  uint32_t lastFormat = 0;             // the format pictures are written in
  int64_t lastSourceTime = 0;
  uint64_t decoderCalls = 0;
};

}  // namespace Tamrel
