#include "CodecMgr.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "AudioDecoder.h"
#include "CodecChoice.h"
#include "DecoderThreads.h"
#include "GopShape.h"
#include "PixelFormat.h"
#include "ResultCodes.h"
#include "VideoDecoder.h"

namespace Tamrel {

namespace {

const std::deque<uint32_t> kDefaultOutputFormats = {kPixelFormatYUY2, kPixelFormatYV12, kPixelFormatNV12,
                                                    kPixelFormatRGB24, kPixelFormatBGRA};

bool IsWellFormedEncoded(const Stream* s) {
  return s != nullptr && s->headerLength == kStreamHeaderLength && s->encoded != 0;
}

// Where the decoder input of an encoded picture starts within its payload:
// behind the four prefix sections. False when the host's prefix lengths do
// not describe sections inside the payload (a negative length, or a sum past
// its end, however the sum would wrap in 32 bits).
bool GetDecoderInput(const Stream& s, uint32_t& offset, uint32_t& length) {
  int64_t sum = 0;
  for (int i = 0; i < 4; ++i) {
    const int32_t prefix = s.desc.video.prefixLengths[i];
    if (prefix < 0) return false;
    sum += prefix;
  }
  if (sum > int64_t(s.payloadLength)) return false;
  offset = uint32_t(sum);
  length = s.payloadLength - offset;
  return true;
}

// Copies the sample's extension block right behind the decoded payload, so
// that records travelling with the sample (such as its end value) stay with
// the decoded record. The record was allocated with room for it.
void CopyExtensions(const Stream& input, Stream& record) {
  record.extensionLength = input.extensionLength;
  if (input.extensionLength != 0) std::memcpy(record.Extensions(), input.Extensions(), input.extensionLength);
}

}  // namespace

CodecMgr::CodecMgr() : preferences(CodecChoice::BuiltInPreferences()), outputFormats(kDefaultOutputFormats) {}

CodecMgr::~CodecMgr() { ReleaseDecoder(); }

void CodecMgr::SetStreamAllocator(StreamAllocator* streamAllocator) { allocator = streamAllocator; }

void CodecMgr::SetDecoderPreferences(const Preferences& table) {
  if (&table != &preferences) preferences = table;
}

void CodecMgr::SetOutputFormats(const std::deque<uint32_t>& formats) {
  if (&formats != &outputFormats) outputFormats = formats;
}

void CodecMgr::SetPluginLoader(PluginLoader* loader) { pluginLoader = loader; }

void CodecMgr::GetCodecType(Guid& type) { type = codecType; }

void CodecMgr::ReleaseDecoder() {
  ready.clear();
  gopShape.Reset();
  if (decoder == nullptr) return;
  if (threadShare != 0) DecoderThreads::Leave(feeder, borrowing);
  threadShare = 0;
  borrowing = false;
  threadsTaken = false;
  ForgetPending();
  reportsIdentity = false;
  codecType = Guid();
  CodecChoice::Destroy(decoder);
  decoder = nullptr;
  // A restarted or replaced decoder has no reference pictures: the pictures
  // that follow can only start again from a key frame.
  waitKeyFrame = 1;
  decoderStarted = false;
}

VideoDecoder* CodecMgr::GetVideoDecoder(const Guid& type) {
  if (decoder != nullptr) {
    // Kept whatever its codec type: the owner releases it on a change.
    if (VideoDecoder* held = decoder->AsVideoDecoder()) return held;
    ReleaseDecoder();
  }
  Codec* chosen = CodecChoice::Choose(pluginLoader, preferences, type, kDecoderKindVideo);
  if (chosen == nullptr) return nullptr;
  decoder = chosen;
  codecType = type;
  decoderStarted = false;
  VideoDecoder* video = chosen->AsVideoDecoder();
  reportsIdentity = video->SetOption(kOptionPictureIdentity, "1") == kOk;
  // Frame threads hold pictures back, which only a decoder that reports
  // identity can hand out later; a plug-in without the options keeps its
  // own settings.
  feeder = std::this_thread::get_id();
  threadsTaken = reportsIdentity && video->SetOption("thread_type", "frame") == kOk;
  threadShare = DecoderThreads::Join(threadsTaken, borrowing);
  if (threadsTaken) video->SetOption("threads", std::to_string(threadShare).c_str());
  return video;
}

AudioDecoder* CodecMgr::GetAudioDecoder(const Guid& type) {
  if (decoder != nullptr) {
    if (AudioDecoder* held = decoder->AsAudioDecoder()) return held;
    ReleaseDecoder();
  }
  Codec* chosen = CodecChoice::Choose(pluginLoader, preferences, type, kDecoderKindAudio);
  if (chosen == nullptr) return nullptr;
  decoder = chosen;
  decoderStarted = false;
  return chosen->AsAudioDecoder();
}

int CodecMgr::CheckOutputFormat(Stream* input, uint32_t pixelFormat) {
  if (input == nullptr) return kErrMissing;
  const Guid type = input->desc.videoEnc.codecType;
  VideoDecoder* video = GetVideoDecoder(type);
  if (video == nullptr) return kErrMissing;
  return video->SupportsFormat(pixelFormat) != 0 ? kOk : kErrNotAllowed;
}

void CodecMgr::LosePicture() {
  waitKeyFrame = 1;
  decoderStarted = false;
  refusedForMemory = false;
}

int CodecMgr::DecodeVideo(Stream* input, Stream*& output) {
  if (!IsWellFormedEncoded(input)) return kErrInvalidArg;
  PictureJob job;
  job.frameType = input->desc.videoEnc.frameType;
  job.keyFrame = job.frameType == kKeyFrame;
  int result = AdmitPicture(*input, job);
  if (result == kOk) result = ChooseFormat(input, job);
  if (result == kOk) result = CheckDependency(*input, job);
  if (result == kOk) result = SizePicture(job);
  if (result == kOk && job.keyFrame && ReadyToReopen(*input)) {
    ReopenDecoder();
    result = ChooseFormat(input, job);
  }
  if (result != kOk) return result;
  OwnedStream record = AllocatePicture(job.capacity, ExtensionRoom(input->extensionLength));
  if (!record) return RefuseForMemory(*input, job);
  size_t sourceIndex = kNone;
  uint32_t outputLength = job.capacity;
  result = RunDecoder(*input, job, *record, outputLength, sourceIndex);
  return FinishPicture(*input, job, std::move(record), outputLength, sourceIndex, result, output);
}

int CodecMgr::AdmitPicture(const Stream& input, PictureJob& job) {
  if (waitKeyFrame != 0) {
    if (!job.keyFrame) return kErrDecoderWaitKey;
    waitKeyFrame = 0;
  }
  // The header comes from the host: its geometry must describe a picture and
  // a decoder input inside the payload before anything is made for it.
  job.width = input.desc.video.width;
  job.height = input.desc.video.height;
  if (job.width < 0 || job.height < 0 || !GetDecoderInput(input, job.inputOffset, job.inputLength)) {
    LosePicture();
    return kErrInvalidArg;
  }
  return kOk;
}

int CodecMgr::ChooseFormat(Stream* input, PictureJob& job) {
  for (const uint32_t code : outputFormats) {
    if (CheckOutputFormat(input, code) == kOk) {
      job.format = code;
      if (code != 0) return kOk;
      break;
    }
  }
  // The wait stays cleared, but this picture reaches no decoder.
  decoderStarted = false;
  return kErrNoOutputFormat;
}

int CodecMgr::CheckDependency(const Stream& input, const PictureJob& job) {
  // A decoder made or restarted since the last key frame (one that came
  // while there was none to take it) must start from a key frame too.
  if (!job.keyFrame && !decoderStarted) {
    waitKeyFrame = 1;
    return kErrDecoderWaitKey;
  }
  // A picture refused for want of memory must be given again before any
  // picture that may depend on it.
  if (refusedForMemory) {
    refusedForMemory = false;
    if (!job.keyFrame && input.time != refusedTime) {
      LosePicture();
      return kErrDecoderWaitKey;
    }
  }
  return kOk;
}

int CodecMgr::SizePicture(PictureJob& job) {
  const int32_t pictureSize = GetPictureSize(job.format, job.width, job.height);
  // A size of 0 is a real (empty) picture only for a format of unknown size
  // or a zero dimension; a known format with positive dimensions gives 0 only
  // when the picture does not fit in 32 bits.
  if (pictureSize == 0 && job.width > 0 && job.height > 0 && GetPictureSize(job.format, 1, 1) != 0) {
    LosePicture();
    return kErrInvalidArg;
  }
  job.capacity = uint32_t(pictureSize);
  return kOk;
}

uint32_t CodecMgr::ExtensionRoom(uint32_t inputExtensions) const {
  // The picture that comes out may be an earlier sample's: room for the
  // largest extension block among the samples whose pictures are still due.
  uint32_t room = inputExtensions;
  for (const PendingPicture& p : pending) room = std::max(room, uint32_t(p.extensions.size()));
  return room;
}

int CodecMgr::RefuseForMemory(const Stream& input, const PictureJob& job) {
  // The picture did not reach the decoder, which keeps its place: the same
  // sample may be given again, and anything else must start afresh.
  if (job.keyFrame) waitKeyFrame = 1;
  refusedForMemory = true;
  refusedTime = input.time;
  return kErrNoMemory;
}

int CodecMgr::RunDecoder(const Stream& input, const PictureJob& job, Stream& record, uint32_t& outputLength,
                         size_t& sourceIndex) {
  // The plug-in gets aligned copies of the packed header fields it reads and
  // writes; the record takes the length it reports afterwards.
  const int32_t widthHeight[2] = {job.width, job.height};
  VideoDecoder* video = decoder->AsVideoDecoder();
  if (job.keyFrame) {
    waitKeyFrame = 0;
    decoderStarted = true;
  }
  lastFormat = job.format;
  ++decoderCalls;
  int64_t shownTime = input.time;
  const bool hasShownTime = GetDisplayTime(&input, shownTime);
  gopShape.Observe(job.keyFrame, hasShownTime, shownTime);
  const uint8_t* data = input.Payload() + job.inputOffset;
  if (!reportsIdentity)
    return video->DecodeFrame(data, job.inputLength, widthHeight, job.frameType, record.Payload(), job.capacity,
                              &outputLength, job.format);
  if (pending.size() >= kMaxPendingPictures) pending.pop_front();
  PendingPicture& entry = pending.emplace_back();
  entry.identity = nextIdentity++;
  std::memcpy(&entry.header, &input, sizeof(Stream));
  entry.extensions.assign(input.Extensions(), input.Extensions() + input.extensionLength);
  entry.shownTime = shownTime;
  uint64_t pictureIdentity = 0;
  const int result = video->DecodePicture(data, job.inputLength, entry.identity, widthHeight, job.frameType,
                                          record.Payload(), job.capacity, &outputLength, job.format,
                                          &pictureIdentity);
  if (result != kOk && result != kErrNoOutput) {
    pending.pop_back();  // the sample was refused: no picture will come of it
    return result;
  }
  if (result != kOk) return result;
  sourceIndex = FindPending(pictureIdentity);
  // A picture of no sample given is not this stream's to show.
  return sourceIndex == kNone ? kErrInvalidArg : kOk;
}

int CodecMgr::FinishPicture(const Stream& input, const PictureJob& job, OwnedStream record, uint32_t outputLength,
                            size_t sourceIndex, int result, Stream*& output) {
  // A decoder that claims more than the room it was given has failed: the
  // record cannot hold what it announces.
  if (result == kOk && outputLength > job.capacity) result = kErrNotAllowed;
  if (result == kErrNoOutput && !ready.empty()) {
    record.reset();
    return HandReady(output);
  }
  if (result != kOk) {
    record.reset();
    output = nullptr;
    if (result != kErrNoOutput) {
      // The pictures a decoder still holds come after the failed one in
      // display order and may be made from it: none of them is shown.
      if (reportsIdentity) DiscardHeld();
      LosePicture();
    }
    return result;
  }
  if (sourceIndex != kNone) {
    const PendingPicture& source = pending[sourceIndex];
    StampPicture(*record, source.header, source.extensions.data(), source.shownTime, job.format, job.width,
                 job.height, outputLength);
    lastSourceTime = source.header.time;
    pending.erase(pending.begin() + std::ptrdiff_t(sourceIndex));
  } else {
    StampPicture(*record, input, input.Extensions(), input.time, job.format, job.width, job.height, outputLength);
    lastSourceTime = input.time;
  }
  if (!ready.empty()) {
    // Pictures of the decoder this one replaced come first.
    ready.push_back(ReadyPicture{std::move(record), lastSourceTime});
    return HandReady(output);
  }
  output = record.release();
  return kOk;
}

int CodecMgr::HandReady(Stream*& output) {
  ReadyPicture next = std::move(ready.front());
  ready.pop_front();
  lastSourceTime = next.sourceTime;
  output = next.record.release();
  return kOk;
}

bool CodecMgr::ReadyToReopen(const Stream& input) {
  if (decoder == nullptr || !threadsTaken || threadShare == 0 || input.direction != kForward) return false;
  // Streams move between media threads: the decoder is counted under the
  // thread that feeds it now.
  const std::thread::id self = std::this_thread::get_id();
  if (self != feeder) {
    DecoderThreads::Move(feeder, borrowing);
    feeder = self;
  }
  if (!DecoderThreads::WorthReopening(threadShare, DecoderThreads::ShareNow(feeder, borrowing))) return false;
  // Only at a key frame that nothing after it reaches behind, and only when
  // every picture the decoder holds has a record to go into: then it can be
  // drained to the end and no picture is lost.
  return gopShape.SeenClosed() && DrainAll();
}

bool CodecMgr::DrainAll() {
  std::vector<OwnedStream> records;
  if (!pending.empty()) {
    const Stream& latest = pending.back().header;
    const uint32_t capacity =
        uint32_t(GetPictureSize(lastFormat, latest.desc.video.width, latest.desc.video.height));
    records.reserve(pending.size());
    for (size_t i = 0; i < pending.size(); ++i) {
      records.push_back(AllocatePicture(capacity, ExtensionRoom(0)));
      if (!records.back()) return false;  // the records go back; the decoder stays
    }
  }
  if (!decoderStarted) {
    DiscardHeld();
    return true;
  }
  for (OwnedStream& record : records) {
    if (pending.empty()) break;
    int result = kOk;
    if (DrainInto(record, result) && result == kOk) {
      ready.push_back(ReadyPicture{std::move(record), lastSourceTime});
      continue;
    }
    if (result != kErrNoOutput) DiscardHeld();  // a failed drain gives its held pictures up
    break;
  }
  return true;
}

void CodecMgr::ReopenDecoder() {
  // Drained: what the decoder might still hold belongs to no sample.
  ForgetPending();
  if (threadShare != 0) DecoderThreads::Leave(feeder, borrowing);
  threadShare = 0;
  borrowing = false;
  threadsTaken = false;
  reportsIdentity = false;
  CodecChoice::Destroy(decoder);
  decoder = nullptr;
  decoderStarted = false;
  // The next call makes the decoder again, with the share of now.
}

int CodecMgr::DrainVideo(Stream*& output) {
  if (!ready.empty()) return HandReady(output);
  VideoDecoder* video = decoder != nullptr ? decoder->AsVideoDecoder() : nullptr;
  if (video == nullptr || !reportsIdentity || !decoderStarted || pending.empty()) {
    // Nothing the stream is owed: whatever the decoder might still hold
    // belongs to no remembered sample.
    DiscardVideo();
    return kErrNoOutput;
  }
  // Held pictures are written at the size of the stream's latest sample.
  const Stream& latest = pending.back().header;
  const uint32_t capacity = uint32_t(GetPictureSize(lastFormat, latest.desc.video.width, latest.desc.video.height));
  OwnedStream record = AllocatePicture(capacity, ExtensionRoom(0));
  if (!record) return kErrNoMemory;
  int result = kOk;
  DrainInto(record, result);
  if (result != kOk) {
    output = nullptr;
    if (result == kErrNoOutput) {
      // Drained: the decoder has forgotten its references.
      ForgetPending();
      LosePicture();
    } else {
      DiscardHeld();
    }
    return result;
  }
  output = record.release();
  return kOk;
}

bool CodecMgr::DrainInto(OwnedStream& record, int& result) {
  VideoDecoder* video = decoder->AsVideoDecoder();
  const Stream& latest = pending.back().header;
  const int32_t width = latest.desc.video.width;
  const int32_t height = latest.desc.video.height;
  const uint32_t capacity = uint32_t(GetPictureSize(lastFormat, width, height));
  const int32_t widthHeight[2] = {width, height};
  uint32_t outputLength = capacity;
  uint64_t pictureIdentity = 0;
  ++decoderCalls;
  result = video->DecodePicture(nullptr, 0, 0, widthHeight, 0, record->Payload(), capacity, &outputLength,
                                lastFormat, &pictureIdentity);
  size_t sourceIndex = kNone;
  if (result == kOk) {
    sourceIndex = FindPending(pictureIdentity);
    if (sourceIndex == kNone) result = kErrInvalidArg;
    else if (outputLength > capacity) result = kErrNotAllowed;
  }
  if (result != kOk) {
    record.reset();
    return false;
  }
  const PendingPicture& source = pending[sourceIndex];
  StampPicture(*record, source.header, source.extensions.data(), source.shownTime, lastFormat, width, height,
               outputLength);
  lastSourceTime = source.header.time;
  pending.erase(pending.begin() + std::ptrdiff_t(sourceIndex));
  return true;
}

void CodecMgr::DiscardVideo() {
  ready.clear();
  DiscardHeld();
}

void CodecMgr::DiscardHeld() {
  VideoDecoder* video = decoder != nullptr ? decoder->AsVideoDecoder() : nullptr;
  if (video != nullptr && reportsIdentity && decoderStarted) {
    const int32_t none[2] = {0, 0};
    uint32_t length = 0;
    uint64_t identity = 0;
    ++decoderCalls;
    video->DecodePicture(nullptr, 0, 0, none, 0, nullptr, 0, &length, lastFormat, &identity);
  }
  ForgetPending();
  if (video != nullptr) LosePicture();
}

int64_t CodecMgr::GetLastSourceTime() { return lastSourceTime; }

uint64_t CodecMgr::GetDecoderCalls() { return decoderCalls; }

void CodecMgr::ForgetPending() { pending.clear(); }

bool CodecMgr::EarliestHeldTime(int64_t& time) const {
  bool any = false;
  if (!ready.empty()) {
    // In display order: the first is the earliest.
    time = ready.front().record->time;
    any = true;
  }
  if (!reportsIdentity || !decoderStarted || pending.empty()) return any;
  if (!any) time = pending.front().shownTime;
  for (const PendingPicture& p : pending) time = std::min(time, p.shownTime);
  return true;
}

size_t CodecMgr::FindPending(uint64_t identity) const {
  for (size_t i = 0; i < pending.size(); ++i)
    if (pending[i].identity == identity) return i;
  return kNone;
}

OwnedStream CodecMgr::AllocatePicture(uint32_t capacity, uint32_t extensionRoom) {
  if (allocator == nullptr) return OwnedStream();
  Stream* record = allocator->Allocate(uint64_t(kStreamHeaderLength) + capacity + extensionRoom);
  if (record != nullptr) std::memset(static_cast<void*>(record), 0, sizeof(Stream));
  return OwnedStream(record, allocator);
}

void CodecMgr::StampPicture(Stream& record, const Stream& source, const uint8_t* extensions, int64_t shownTime,
                            uint32_t format, int32_t width, int32_t height, uint32_t length) {
  record.headerLength = kStreamHeaderLength;
  record.type = kStreamVideo;
  record.direction = source.direction;
  record.state = source.state;
  record.streamId = source.streamId;
  record.time = shownTime;
  record.tag = source.tag;
  for (size_t i = 0; i < sizeof(record.label); ++i) {
    record.label[i] = source.label[i];
    if (source.label[i] == '\0') break;
  }
  record.encoded = 0;
  record.desc.videoRaw.video = source.desc.video;
  // The picture is written at the size the decoder was asked for.
  record.desc.videoRaw.video.width = width;
  record.desc.videoRaw.video.height = height;
  record.desc.videoRaw.pixelFormat = format;
  record.desc.videoRaw.frameType = source.desc.videoEnc.frameType;
  // The sample's extension block goes right behind the picture, so that
  // records travelling with the sample (such as its end value) stay with it.
  record.payloadLength = length;
  record.extensionLength = source.extensionLength;
  if (source.extensionLength != 0) std::memcpy(record.Extensions(), extensions, source.extensionLength);
}

int CodecMgr::DecodeAudio(Stream* input, Stream*& output) {
  if (!IsWellFormedEncoded(input)) return kErrInvalidArg;
  // The record comes first and the decoder second: the host's allocator sees
  // one request per audio sample whatever the decoder's state, and a failed
  // allocation is reported as such even for a stream without a decoder.
  OwnedStream record(
      allocator != nullptr ? allocator->Allocate(uint64_t(kStreamHeaderLength) + kAudioCapacity + input->extensionLength)
                           : nullptr,
      allocator);
  if (!record) return kErrNoMemory;
  const Guid type = input->desc.audioEnc.codecType;
  AudioDecoder* audio = GetAudioDecoder(type);
  if (audio == nullptr || audio->IsReady() == 0) {
    record.reset();
    output = nullptr;
    return kErrDecoderWaitKey;
  }

  std::memset(static_cast<void*>(record.get()), 0, sizeof(Stream));
  AudioRawDesc* desc = &record->desc.audioRaw;
  if (audio->GetOutputDesc(0, desc) == 0) {
    desc->channels = 1;
    desc->sampleRate = 8000;
    desc->bitsPerSample = 16;
  }
  record->headerLength = kStreamHeaderLength;
  record->type = kStreamAudio;
  record->direction = input->direction;
  record->state = input->state;
  record->streamId = input->streamId;
  record->time = input->time;
  record->payloadLength = kAudioCapacity;
  record->extensionLength = input->extensionLength;
  record->encoded = 0;

  uint32_t outputLength = kAudioCapacity;
  int result = audio->DecodeFrame(input->Payload(), input->payloadLength, record->Payload(), kAudioCapacity,
                                  &outputLength, desc);
  if (result == kOk && outputLength > kAudioCapacity) result = kErrNotAllowed;
  if (result != kOk) {
    record.reset();
    output = nullptr;
    return result;
  }
  // The record announces the sound the decoder wrote, with the sample's
  // extension block right behind it.
  record->payloadLength = outputLength;
  CopyExtensions(*input, *record);
  output = record.release();
  return kOk;
}

}  // namespace Tamrel
