// ThreadHandler: the code a Thread runs.
#pragma once

namespace Tamrel {

class Thread;

class ThreadHandler {
 public:
  virtual ~ThreadHandler() = default;
  // Called by StartThread on the starting thread before the new thread runs;
  // a result of 0 cancels the start. The default lets it start.
  virtual int OnThreadHandlerPreStart(Thread& thread) { (void)thread; return 1; }
  // The body of the new thread; returning ends the thread.
  virtual int OnThreadHandlerRun(Thread& thread) = 0;
};

}  // namespace Tamrel
