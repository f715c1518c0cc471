// DecoderThreads: how many threads each video decoder of the process decodes
// with.
//
// A decoder that decodes successive pictures on several threads (frame
// threads) lets one stream use the machine; many streams each doing so
// would oversubscribe it. Every video decoder the codec managers make joins
// the count of decoders at work, under the thread that feeds it (the media
// thread, or the preview client's worker), and leaves it when released.
//
// The share (ShareOf) comes from the cores and the decoders at work: the
// cores divided among the decoders, at least one, at most kMaxThreads. A
// decoder of one thread decodes on the thread that feeds it, so the
// decoders of a thread that feeds several take turns on one core while a
// thread feeding one has a core to itself; when the machine has cores
// beyond those the feeding threads occupy (or little short of them) such
// decoders borrow: two threads each, so they decode while their thread
// feeds the others.
//
// A decoder takes its threads when it is made; the count changes as streams
// come and go, so a codec manager asks again at a key frame and reopens its
// decoder when the share now and the one it was opened with differ by a
// factor of two or more (WorthReopening).
//
// Streams usually start together, and a decoder made while few are at work
// keeps its large share until it can be reopened, which takes a closed group
// of pictures after its first (two groups, seconds into the stream). So a
// share is also held to the cores the others leave (Capped): the frame
// threads the decoders at work hold, and one core for each feeding thread
// that decodes a decoder of one thread itself, are counted, and a decoder
// takes no more than what remains of the cores and the quarter a borrowing
// decoder may wait away; with fewer than two left it decodes on its feeder.
// The first of streams started together still gets the machine, the next
// ones what it left, and each takes its full share once the early ones have
// been reopened with theirs.
//
// Threads: any thread. The counts per feeding thread are under
// registryLock, taken only for a decoder made, released or moved, and at key
// frames; it is a leaf lock (nothing is called under it).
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

  // One more decoder at work, fed by the calling thread (or by `feeder`);
  // the threads it decodes with, which it holds until it leaves.
  // takes registryLock.
  static int Join();
  static int Join(std::thread::id feeder);
  // A decoder that joined under `feeder` with `threads` is released.
  // takes registryLock.
  static void Leave(std::thread::id feeder, int threads);
  // A decoder that joined under `feeder` with `threads` is fed by the
  // calling thread from now on. takes registryLock.
  static void Move(std::thread::id feeder, int threads);
  // The threads a decoder fed by `feeder`, holding `threads`, should decode
  // with now. takes registryLock.
  static int ShareNow(std::thread::id feeder, int threads);
  // Decoders at work now. takes registryLock.
  static int Count();
  // Frame threads the decoders at work hold (those of one thread decode on
  // their feeder and hold none). takes registryLock.
  static int HeldThreads();
  // The cores shares are made from: the machine's (0) or, in tests, a
  // fixed number. takes registryLock.
  static void SetCores(unsigned cores);

  // The share of cores for one of count decoders at work.
  static int ShareOf(unsigned cores, int count);
  // The share of a decoder whose thread feeds onThread decoders, with
  // perThread the decoders each feeding thread feeds (its own included).
  static int ShareOf(unsigned cores, const std::vector<int>& perThread, int onThread);
  // A share held to what the other decoders at work leave: `occupied` cores
  // are taken by their frame threads and by feeding threads decoding
  // decoders of one thread; the rest of the cores and a quarter of them, or
  // 1 when that is below 2.
  static int Capped(int share, unsigned cores, int occupied);
  // Whether a decoder opened with `opened` threads is worth reopening with
  // `now`: they differ by a factor of two or more.
  static bool WorthReopening(int opened, int now);

 private:
  // The decoders one thread feeds.
  struct Fed {
    int decoders = 0;
    int heldThreads = 0;  // frame threads of those with more than one
    int onFeeder = 0;     // those of one thread, decoding on the feeder
  };
  static void Add(Fed& fed, int threads);
  static void Remove(Fed& fed, int threads);
  // The share of a decoder fed by `feeder`, counted there, with what the
  // others hold (its own threads not counted). needs registryLock.
  static int ShareLocked(std::thread::id feeder) REQUIRES(registryLock);

  static Mutex registryLock;
  static std::map<std::thread::id, Fed> decoders GUARDED_BY(registryLock);  // per feeding thread
  static unsigned cores GUARDED_BY(registryLock);                          // 0: the machine's
};

}  // namespace Tamrel
