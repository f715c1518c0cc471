// DecoderThreads: how many threads each video decoder of the process decodes
// with.
//
// A decoder that decodes successive pictures on several threads (frame
// threads) lets one stream use the machine; many streams each doing so
// would oversubscribe it. Every video decoder the codec managers make joins
// the count of decoders at work and is given the machine's cores shared
// among them (at least one, at most kMaxThreads); it leaves the count when
// it is released. The share is fixed when the decoder is made, since a
// decoder takes its threads before it starts.
//
// Threads: any thread; the count is atomic.
#pragma once

#include <atomic>

namespace Tamrel {

class DecoderThreads {
 public:
  static constexpr int kMaxThreads = 16;

  // One more decoder at work; the threads it should decode with.
  static int Join();
  // A decoder that joined is released.
  static void Leave();
  // The share of cores for one of count decoders at work.
  static int ShareOf(unsigned cores, int count);
  // Decoders at work now.
  static int Count();

 private:
  static std::atomic<int> decoders;
};

}  // namespace Tamrel
