// CsLocker: holds a Cs for its own lifetime.
#pragma once

#include "Cs.h"
#include "ThreadAnnotations.h"

namespace Tamrel {

class SCOPED_CAPABILITY CsLocker {
 public:
  explicit CsLocker(const Cs& cs) ACQUIRE(cs) : cs(cs) { cs.Lock(); }
  ~CsLocker() RELEASE() { cs.Unlock(); }
  CsLocker(const CsLocker&) = delete;
  CsLocker& operator=(const CsLocker&) = delete;

 private:
  const Cs& cs;
};

}  // namespace Tamrel
