/*
 * Runs single samples through plug-in decoders and checks that they respect the output buffer. The
 * constructor points the loader at the plug-in directory before loading, and New and the As
 * functions lead from a class id to a decoder. Each decode call builds an input record, prepares
 * an output record with a known fill and length, decodes, checks what changed, copies the result
 * out and releases both records. The checks are non-fatal expectations, so a failed one still
 * reaches the releases.
 */
#include "PluginHarness.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Codec.h"
#include "PixelFormat.h"
#include "PluginModule.h"
#include "ResultCodes.h"
#include "StreamBuilder.h"

namespace Tamrel::Test {

namespace {
// Written over the whole output payload before a decode; a byte that differs afterwards was
// written by the decoder.
constexpr uint8_t kFill = 0xA5;
// Put in payloadLength beforehand, to show whether a failed decode changed it.
constexpr uint32_t kLengthSentinel = 0xFEEDF00D;
}  // namespace

PluginHarness::PluginHarness() {
  loader.SetDir(L"" TAMREL_CODEC_PLUGIN_DIR, L"");
  // The result is only stored here; construction itself does not fail the test when loading does.
  loaded = loader.LoadFromTypeId(kCodecPluginTypeId) == 0;
}

PluginPtr PluginHarness::New(const Guid& classId) { return PluginPtr(loader.NewPlugin(classId)); }

// Gives null for an empty plug-in pointer, for a plug-in that is no codec and for a codec that is
// no video decoder, so one null test covers all three. AsAudio works the same way.
VideoDecoder* PluginHarness::AsVideo(const PluginPtr& p) {
  Codec* codec = p ? p->AsCodec() : nullptr;
  return codec != nullptr ? codec->AsVideoDecoder() : nullptr;
}

AudioDecoder* PluginHarness::AsAudio(const PluginPtr& p) {
  Codec* codec = p ? p->AsCodec() : nullptr;
  return codec != nullptr ? codec->AsAudioDecoder() : nullptr;
}

void PluginHarness::CheckOutput(const Stream* out, uint32_t capacity, int result, uint32_t lengthBefore) {
  const uint8_t* payload = out->Payload();
  // After a success only the guard zone must be intact; after a failure the picture area must be
  // too. With a capacity of 100, checking starts at byte 100 or at byte 0.
  const uint32_t checkFrom = result == kOk ? capacity : 0;
  uint32_t touched = 0;
  for (uint32_t i = checkFrom; i < capacity + kGuardBytes; ++i)
    if (payload[i] != kFill) ++touched;
  EXPECT_EQ(touched, 0u) << (result == kOk ? "bytes written past the capacity" : "bytes written by a failed decode");
  const uint32_t length = out->payloadLength;  // packed field: copied before gtest binds a reference
  if (result != kOk) { EXPECT_EQ(lengthBefore, length) << "payloadLength changed by a failed decode"; }
}

DecodeOutcome PluginHarness::DecodeVideo(VideoDecoder& decoder, const Guid& codecType,
                                         const std::vector<uint8_t>& payload, bool key, int32_t width,
                                         int32_t height, uint32_t pixelFormat, int64_t capacity) {
  DecodeOutcome outcome;
  const uint16_t frameType = key ? kKeyFrame : 1;
  Stream* in = StreamBuilder().Video().Encoded().FrameType(frameType).Codec(codecType).Size(width, height)
                   .Payload(payload).Build(ledger);
  const int32_t pictureBytes = GetPictureSize(pixelFormat, width, height);
  // A negative capacity asks for exactly the picture's size. Zero or more is taken literally,
  // which lets a test offer a buffer that is too small.
  const uint32_t room = capacity >= 0 ? uint32_t(capacity) : uint32_t(pictureBytes);
  // The guard bytes belong to the allocation, so a short overrun lands in owned memory and is
  // counted rather than damaging something else.
  Stream* out = ledger.Allocate(uint64_t(kStreamHeaderLength) + room + kGuardBytes);
  std::memset(out->Payload(), kFill, size_t(room) + kGuardBytes);
  out->payloadLength = kLengthSentinel;
  // The width, followed by the height, as the codec manager passes them:
  // straight out of the packed header.
  const auto* widthHeight =
      reinterpret_cast<const int32_t*>(reinterpret_cast<const uint8_t*>(in) + offsetof(Stream, desc) +
                                       offsetof(VideoDesc, width));
  outcome.result = decoder.DecodeFrame(in->Payload(), in->payloadLength, widthHeight, frameType, out->Payload(),
                                       room, &out->payloadLength, pixelFormat);
  CheckOutput(out, room, outcome.result, kLengthSentinel);
  if (outcome.result == kOk) {
    const uint32_t length = out->payloadLength;
    EXPECT_LE(length, room);
    // The expectation above does not stop the function, so the copy is bounded here in case the
    // decoder reports more than the room it had.
    outcome.bytes.assign(out->Payload(), out->Payload() + std::min(length, room));
  }
  ledger.Release(in);
  ledger.Release(out);
  return outcome;
}

DecodeOutcome PluginHarness::DecodeAudio(AudioDecoder& decoder, const Guid& codecType,
                                         const std::vector<uint8_t>& payload, uint32_t capacity) {
  DecodeOutcome outcome;
  Stream* in = StreamBuilder().Audio().Encoded().Codec(codecType).Payload(payload).Build(ledger);
  Stream* out = ledger.Allocate(uint64_t(kStreamHeaderLength) + capacity + kGuardBytes);
  std::memset(out->Payload(), kFill, size_t(capacity) + kGuardBytes);
  out->payloadLength = kLengthSentinel;
  // Handed to the decoder on every call, but copied to the outcome only on success, so a failed
  // decode leaves the outcome's description at its initial state.
  AudioRawDesc desc;
  outcome.result = decoder.DecodeFrame(in->Payload(), in->payloadLength, out->Payload(), capacity,
                                       &out->payloadLength, &desc);
  // A failed audio decode may leave partial sound inside the capacity; only
  // the guard zone and the length are checked then.
  const uint8_t* written = out->Payload();
  uint32_t touched = 0;
  for (uint32_t i = capacity; i < capacity + kGuardBytes; ++i)
    if (written[i] != kFill) ++touched;
  EXPECT_EQ(touched, 0u) << "bytes written past the capacity";
  const uint32_t length = out->payloadLength;  // packed field: copied before gtest binds a reference
  if (outcome.result == kOk) {
    EXPECT_LE(length, capacity);
    outcome.bytes.assign(written, written + std::min(length, capacity));
    outcome.desc = desc;
  } else {
    EXPECT_EQ(length, kLengthSentinel) << "payloadLength changed by a failed decode";
  }
  ledger.Release(in);
  ledger.Release(out);
  return outcome;
}

}  // namespace Tamrel::Test
