// ScriptedCodecFixture: the scripted codec module opened and reset for one
// test, the codec types its classes are scripted with, and the sample marker
// that tells which sample a decoded picture came from.
//
// A suite's fixture holds one and calls it from its own SetUp and TearDown:
//
//   ASSERT_NO_FATAL_FAILURE(codec.SetUp());
//   codec.Decodes(Scripted::kVideoA, ScriptedCodecFixture::kTypeX, kPixelFormatI420);
//   ...
//   codec.ExpectNoLiveInstances("the manager");
//
// Markers. The module reads the first four payload bytes of a sample as its
// marker (little-endian) and writes them at the start of every picture it
// decodes from it (ScriptedCodecControl.h). MarkedPayload makes such a
// payload, MarkerOf reads the marker back from a sample or a picture.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Guid.h"
#include "ScriptedCodecControl.h"
#include "Stream.h"
#include "StreamBuilder.h"

namespace Tamrel::Test {

class ScriptedCodecFixture {
 public:
  // The codec types the suites script: video class A takes kTypeX, video
  // class B kTypeY, the audio class kTypeAudio; no class is ever scripted to
  // take kTypeNone.
  static inline const Guid kTypeX = StreamBuilder::MakeGuid(0xC0DEC001);
  static inline const Guid kTypeY = StreamBuilder::MakeGuid(0xC0DEC002);
  static inline const Guid kTypeAudio = StreamBuilder::MakeGuid(0xC0DEC0A0);
  static inline const Guid kTypeNone = StreamBuilder::MakeGuid(0xC0DEC0FF);

  // Bytes after the marker in a default payload.
  static constexpr uint8_t kPayloadFill = 0x11;
  static constexpr size_t kDefaultPayloadSize = 16;

  // Opens the module and resets its script and counters. A fatal failure
  // when the module cannot be opened or a plug-in instance survived an
  // earlier test: call it under ASSERT_NO_FATAL_FAILURE.
  void SetUp() {
    control = Scripted::OpenControl();
    ASSERT_NE(control, nullptr) << "the scripted codec module cannot be opened";
    control->Reset();
    ASSERT_EQ(control->liveInstances.load(), 0);
  }

  // Scripts a class to take codec type `type` and to offer output `format`.
  void Decodes(int classIndex, const Guid& type, uint32_t format) {
    Script(classIndex).Accept(type);
    Script(classIndex).Support(format);
  }

  // No plug-in instance is alive: `owner` let go of every one it made.
  void ExpectNoLiveInstances(const char* owner) const {
    if (control == nullptr) return;  // SetUp failed already
    EXPECT_EQ(control->liveInstances.load(), 0) << "plug-in instances outlive " << owner;
  }

  bool IsOpen() const { return control != nullptr; }
  Scripted::Control& Control() { return *control; }
  Scripted::ClassScript& Script(int classIndex) { return (*control)[classIndex]; }

  // A payload of `size` bytes that opens with the marker (as far as it
  // fits), the rest kPayloadFill.
  static std::vector<uint8_t> MarkedPayload(uint32_t marker, size_t size = kDefaultPayloadSize) {
    std::vector<uint8_t> p(size, kPayloadFill);
    for (size_t i = 0; i < 4 && i < size; ++i) p[i] = uint8_t(marker >> (8 * i));
    return p;
  }

  // The marker a sample or picture opens with; 0 when it holds fewer than
  // four payload bytes.
  static uint32_t MarkerOf(const Stream& s) {
    const uint32_t length = s.payloadLength;
    if (length < 4) return 0;
    const uint8_t* p = s.Payload();
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }

 private:
  Scripted::Control* control = nullptr;
};

}  // namespace Tamrel::Test
