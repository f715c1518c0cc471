#include "DecoderThreads.h"

#include <algorithm>
#include <thread>

namespace Tamrel {

std::atomic<int> DecoderThreads::decoders{0};

int DecoderThreads::ShareOf(unsigned cores, int count) {
  if (cores == 0) cores = 1;
  if (count < 1) count = 1;
  return std::clamp(int(cores) / count, 1, kMaxThreads);
}

int DecoderThreads::Join() { return ShareOf(std::thread::hardware_concurrency(), decoders.fetch_add(1) + 1); }

void DecoderThreads::Leave() { decoders.fetch_sub(1); }

int DecoderThreads::Count() { return decoders.load(); }

}  // namespace Tamrel
