// DecoderThreads: how many threads each video decoder of the process decodes
// with.
//
// A decoder that decodes successive pictures on several threads (frame
// threads) lets one stream use the machine; many streams each doing so
// would oversubscribe it. Every video decoder the codec managers make joins
// the count of decoders at work, under the thread that feeds it (the media
// thread, or the preview client's worker), and leaves it when released.
//
// The share (ShareOf) comes from the cores and the streams to decode: on
// each feeding thread its decoders at work, or the video streams queued for
// it to decode (ExpectedDecoder) when there are more of those, so that
// streams started together do not open their first decoders with the
// machine to themselves. The cores are divided among them, at least one, at
// most kMaxThreads. A decoder of one thread decodes on the thread that
// feeds it, so the decoders of a thread that feeds several take turns on
// one core while a thread feeding one has a core to itself; when the
// machine has cores beyond those the feeding threads occupy (or little
// short of them) such decoders borrow: two threads each, so they decode
// while their thread feeds the others. Borrowing waits while streams are
// queued for a thread that has not started: any thread may yet feed
// several.
//
// A decoder takes its threads when it is made; the count changes as streams
// come and go, so a codec manager asks again at a key frame and reopens its
// decoder when the share now and the one it was opened with differ by a
// factor of two or more (WorthReopening).
//
// When the cores do not reach for every decoder of such threads to borrow,
// each thread feeding several may still let one of them borrow (its
// borrowing turn, OneBorrows): that decoder's two threads decode its
// pictures beside the ones its feeder decodes in turn, so the thread's
// streams take one core's worth less of its own time. The feeder hands
// the borrower one sample at a time between its own decodes, so the two
// threads mostly take turns on them: the thread counts as two decoding at
// once, and the turns are given when the cores no feeding thread occupies,
// with the quarter, have one for each such thread. The registry keeps who
// holds each thread's turn; a decoder that asks at a key frame gets it once
// it is free, and gives it up when the policy no longer grants it.
//
// Threads: any thread. The count per feeding thread, the count of queued
// streams and the turns are under registryLock, taken only for a decoder made,
// released or moved, a stream's queue made or removed, and at key frames;
// it is a leaf lock (nothing is called under it).
#pragma once

#include <map>
#include <thread>
#include <vector>

#include "Mutex.h"
#include "ThreadAnnotations.h"

namespace Tamrel {

class DecoderThreads {
 public:
  static constexpr int kMaxThreads = 16;

  // One more decoder at work, fed by the calling thread; the threads it
  // should decode with. A decoder that can take a thread count (mayBorrow)
  // may be given its thread's borrowing turn: then `borrowing` is set, and
  // the decoder hands it back through Leave, Move and ShareNow.
  // takes registryLock.
  static int Join(bool mayBorrow, bool& borrowing);
  // A decoder that joined under `feeder` is released, with the turn it
  // holds. takes registryLock.
  static void Leave(std::thread::id feeder, bool borrowing);
  // A decoder that joined under `feeder` is fed by the calling thread from
  // now on, its turn with it. takes registryLock.
  static void Move(std::thread::id feeder, bool borrowing);
  // The threads a decoder fed by `feeder` should decode with now: two for
  // one that holds its thread's turn, or that would get it, free, when it
  // reopened; one for the others of the thread. takes registryLock.
  static int ShareNow(std::thread::id feeder, bool borrowing);
  // Decoders at work now. takes registryLock.
  static int Count();
  // delta more (or fewer) video streams queued to decode under `feeder`
  // (ExpectedDecoder; a default id: a thread not started yet).
  // takes registryLock.
  static void Expect(std::thread::id feeder, int delta);
  // Video streams queued to decode now, over every feeder. takes registryLock.
  static int Expected();
  // The cores shares are made from: the machine's (0) or, in tests, a
  // fixed number. takes registryLock.
  static void SetCores(unsigned cores);

  // The share of cores for one of count decoders at work.
  static int ShareOf(unsigned cores, int count);
  // The share of a decoder whose thread feeds onThread decoders, with
  // perThread the streams each feeding thread decodes (its own included)
  // and unplaced the streams queued for a thread not started yet.
  static int ShareOf(unsigned cores, const std::vector<int>& perThread, int onThread, int unplaced = 0);
  // Whether a thread feeding onThread decoders of one thread each (ShareOf
  // gave 1) lets one of them borrow: every thread feeding several gets a
  // turn when the cores no feeding thread occupies, with a quarter of the
  // machine, count one for each; never while streams wait for a thread
  // not started yet.
  static bool OneBorrows(unsigned cores, const std::vector<int>& perThread, int onThread, int unplaced = 0);
  // Whether a decoder opened with `opened` threads is worth reopening with
  // `now`: they differ by a factor of two or more.
  static bool WorthReopening(int opened, int now);

 private:
  // What the policy is asked with for a decoder fed by `feeder`.
  struct Inputs {
    unsigned cores = 0;
    std::vector<int> perThread;
    int onThread = 1;
    int unplaced = 0;
  };
  static Inputs InputsLocked(std::thread::id feeder) REQUIRES(registryLock);
  // ShareNow under the lock.
  static int ShareLocked(std::thread::id feeder, bool borrowing) REQUIRES(registryLock);

  static Mutex registryLock;
  static std::map<std::thread::id, int> decoders GUARDED_BY(registryLock);  // per feeding thread
  static unsigned cores GUARDED_BY(registryLock);                          // 0: the machine's
  static std::map<std::thread::id, int> queued GUARDED_BY(registryLock);   // video streams, per feeding thread
  // Decoders holding their thread's borrowing turn, per feeding thread: one,
  // or for a moment two after a decoder moved in with its own.
  static std::map<std::thread::id, int> turns GUARDED_BY(registryLock);
};

}  // namespace Tamrel
