/*
 * Balances each +1 given to DecoderThreads::Expect with one -1 under the same thread id; claimed
 * marks a -1 still owed.
 */
#include "ExpectedDecoder.h"

#include "DecoderThreads.h"

namespace Tamrel {

ExpectedDecoder::~ExpectedDecoder() { Reset(); }

ExpectedDecoder::ExpectedDecoder(ExpectedDecoder&& other) noexcept : claimed(other.claimed), under(other.under) {
  // The count changes hands without an Expect call, so the source's destructor must not subtract
  // it.
  other.claimed = false;
}

ExpectedDecoder& ExpectedDecoder::operator=(ExpectedDecoder&& other) noexcept {
  if (this != &other) {
    // Must run before under is overwritten, which names the thread to subtract from.
    Reset();
    claimed = other.claimed;
    under = other.under;
    other.claimed = false;
  }
  return *this;
}

void ExpectedDecoder::Claim(std::thread::id feeder) {
  if (claimed) return;
  DecoderThreads::Expect(feeder, 1);
  claimed = true;
  under = feeder;
}

void ExpectedDecoder::MoveTo(std::thread::id feeder) {
  if (!claimed || feeder == under) return;
  DecoderThreads::Expect(under, -1);
  DecoderThreads::Expect(feeder, 1);
  under = feeder;
}

void ExpectedDecoder::Reset() {
  // Makes the destructor harmless after an explicit Reset.
  if (!claimed) return;
  DecoderThreads::Expect(under, -1);
  claimed = false;
}

}  // namespace Tamrel
