// ExpectedDecoder: one stream queued to decode video, counted in
// DecoderThreads for as long as the handle holds its claim.
//
// Streams started together are queued well before their decoders are all
// made: a decoder sized from the decoders already open would take the
// machine for itself when it happens to be made first, and keep too many
// threads until its stream can reopen it. Counting the queued streams, each
// under the thread that will feed its decoder (the media thread of the
// manager that queues it; a default id while that thread has not started),
// lets every decoder open with the share it keeps.
//
// Move-only, no lock of its own: a handle belongs to whoever holds it (a
// stream manager's queue slot, under that manager's stream lock); claiming
// and giving up take DecoderThreads' registryLock.
#pragma once

#include <thread>

namespace Tamrel {

class ExpectedDecoder {
 public:
  ExpectedDecoder() = default;
  ~ExpectedDecoder();
  ExpectedDecoder(ExpectedDecoder&& other) noexcept;
  ExpectedDecoder& operator=(ExpectedDecoder&& other) noexcept;
  ExpectedDecoder(const ExpectedDecoder&) = delete;
  ExpectedDecoder& operator=(const ExpectedDecoder&) = delete;

  // Counts the stream once, under feeder; later calls change nothing.
  void Claim(std::thread::id feeder);
  // A claimed stream is fed by feeder from now on (nothing when unclaimed).
  void MoveTo(std::thread::id feeder);
  // Gives the count up (also when the handle ends).
  void Reset();
  bool Claimed() const { return claimed; }

 private:
  bool claimed = false;
  std::thread::id under;  // the feeder it is counted under
};

}  // namespace Tamrel
