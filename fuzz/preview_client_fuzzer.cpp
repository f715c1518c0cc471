// The preview client's push path, driven by the input: records of every
// kind (encoded video of two codec types the scripted test codec decodes and
// one it does not, raw video, audio, data, wholly input-made headers), each
// exactly as long as its lengths state and allocated the way the client
// frees them, ends of stream among them, with Stop, Start, Close and Open
// between them and from inside the end-of-stream callback. The client frees
// every pushed record itself (the address sanitizer sees a double free or a
// leak); decoded frames come from the ledger, which must balance once the
// client is deleted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "FuzzInput.h"
#include "FuzzLedger.h"
#include "PixelFormat.h"
#include "PreviewMediaClient.h"
#include "ResultCodes.h"
#include "ScriptedCodecControl.h"
#include "StreamBuilder.h"

namespace {

using namespace Tamrel;
using Fuzz::FuzzInput;
using Fuzz::FuzzLedger;
using Test::StreamBuilder;

const Guid kTypeA = StreamBuilder::MakeGuid(0xF022C0DA);
const Guid kTypeB = StreamBuilder::MakeGuid(0xF022C0DB);
const Guid kTypeNone = StreamBuilder::MakeGuid(0xF022C0FF);
const uint32_t kFormats[] = {kPixelFormatI420, kPixelFormatNV12, kPixelFormatRGB24, kPixelFormatBGRA, 0x12345};

enum Action : int { kNothing, kStop, kClose, kStart, kActions };

class Observer : public PreviewMediaClientObserver {
 public:
  explicit Observer(FuzzLedger& ledger) : ledger(ledger) {}
  std::atomic<int> action{kNothing};
  std::atomic<int> times{0};

  void OnFrame(PreviewMediaClient*, Stream*) override {}
  int OnStreamEnd(PreviewMediaClient* client, Stream* frame) override {
    if (frame == nullptr) Fuzz::Fail("the end of a stream was reported without a record");
    // The reported record is either a frame from the ledger or the pushed
    // end-of-stream sample; reading it all must be safe.
    volatile uint8_t sum = 0;
    const uint32_t length = frame->payloadLength;
    if (ledger.IsOutstanding(frame))
      for (uint32_t i = 0; i < length; ++i) sum = uint8_t(sum + frame->Payload()[i]);
    if (times.load() > 0 && times.fetch_sub(1) > 0) {
      switch (action.load()) {
        case kStop: client->Stop(); break;
        case kClose: client->Close(); break;
        case kStart: client->Start(); break;
        default: break;
      }
    }
    return 0;
  }

 private:
  FuzzLedger& ledger;
};

std::vector<uint8_t> MakeRecord(FuzzInput& in) {
  const uint8_t kind = in.Byte();
  StreamBuilder b;
  b.Id(StreamBuilder::MakeId(1 + (kind >> 5) % 3)).Time(in.U16());
  std::vector<uint8_t> payload(4 + in.Below(24));
  in.Fill(payload.data(), 4);
  switch (kind % 5) {
    case 0: case 1: {
      static const Guid* const types[] = {&kTypeA, &kTypeB, &kTypeNone};
      const uint8_t f = in.Byte();
      b.Video().Encoded().Codec(*types[f % 3]).Size(int32_t(f >> 4), int32_t(in.Below(17)));
      b.FrameType(f & 8 ? kKeyFrame : uint16_t(in.Below(3)));
      break;
    }
    case 2:
      b.Video().Raw().PixelFormat(kFormats[in.Below(5)]).Size(2, 2);
      break;
    case 3:
      b.Type(uint8_t(in.Below(5))).Encoded(in.Byte());
      break;
    default: {
      std::vector<uint8_t> record(kStreamHeaderLength);
      in.Fill(record.data(), record.size());
      std::vector<uint8_t> rest = in.Bytes(48);
      const uint32_t extension = in.Below(uint32_t(rest.size()) + 1);
      record.insert(record.end(), rest.begin(), rest.end());
      Stream s;
      std::memcpy(&s, record.data(), sizeof(s));
      s.payloadLength = uint32_t(rest.size()) - extension;
      s.extensionLength = extension;
      std::memcpy(record.data(), &s, sizeof(s));
      return record;
    }
  }
  b.Payload(payload);
  if (in.Byte() < 48) b.EndOfStream();
  return b.Build();
}

}  // namespace

// The scripted codec module is opened before fuzzing starts, so that the
// fuzzer counts its code from the first input on, in every worker alike.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (Scripted::OpenControl() == nullptr) Fuzz::Fail("the scripted codec module cannot be opened");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  Scripted::Control* control = Scripted::OpenControl();
  if (control == nullptr) Fuzz::Fail("the scripted codec module cannot be opened");
  control->Reset();
  const uint8_t script = in.Byte();
  (*control)[Scripted::kVideoA].Accept(kTypeA);
  (*control)[Scripted::kVideoB].Accept(kTypeB);
  for (int c : {Scripted::kVideoA, Scripted::kVideoB}) {
    for (int i = 0; i < 4; ++i)
      if (script & (1 << (i + 4 * (c == Scripted::kVideoB)))) (*control)[c].Support(kFormats[i]);
    (*control)[c].reportsIdentity = (script >> c) & 1;
    (*control)[c].delayDepth = int(in.Below(3));
    if (in.Bit()) {
      const uint8_t marker = in.Byte();
      (*control)[c].ResultOnMarker(marker, in.Bit() ? kErrNoOutput : -1);
    }
  }

  FuzzLedger ledger;
  Observer observer(ledger);
  PreviewMediaClient* client = nullptr;
  if (CreatePreviewMediaClient(client) != kOk || client == nullptr) Fuzz::Fail("no client");
  const uint8_t setup = in.Byte();
  if ((setup & 1) == 0) client->SetStreamAllocator(&ledger);
  if ((setup & 2) == 0) client->SetObserver(&observer);
  client->SetPluginDir(Scripted::Directory());
  MediaClient::OutputFormats formats;
  for (int i = 0, n = in.Below(3); i < n; ++i) formats.push_back(kFormats[in.Below(5)]);
  client->SetOutputFormats(formats);
  client->Initialize(1);
  client->Open();
  client->Start();

  for (int op = 0; op < 64 && !in.Empty(); ++op) {
    const uint8_t what = in.Byte();
    switch (what % 10) {
      case 0: case 1: case 2: case 3: case 4: case 5: {
        const std::vector<uint8_t> bytes = MakeRecord(in);
        // Allocated as the client frees it: new uint8_t[], exactly this long.
        auto* record = new uint8_t[bytes.size()];
        std::memcpy(record, bytes.data(), bytes.size());
        if (client->PushStream(reinterpret_cast<Stream*>(record)) != kOk) delete[] record;
        break;
      }
      case 6: client->Stop(); break;
      case 7: client->Start(); break;
      case 8:
        if (in.Bit()) {
          client->Close();
          client->Open();
        } else {
          observer.action = int(in.Below(kActions));
          observer.times = int(in.Below(3));
        }
        break;
      default:
        std::this_thread::sleep_for(std::chrono::microseconds(50 * in.Below(40)));
        break;
    }
  }
  if (in.Bit()) client->Stop();
  delete client;
  ledger.ExpectBalanced("after the client was deleted");
  return 0;
}
