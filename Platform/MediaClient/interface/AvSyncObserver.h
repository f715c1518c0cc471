// AvSyncObserver: told when an A/V sync manager has completed a synchronised
// batch. Exported for hosts that build on the batch builder; the search client
// itself installs none.
#pragma once

#include "TamrelExport.h"

namespace Tamrel {

class AvSyncMgr;

class TAMREL_API AvSyncObserver {
 public:
  AvSyncObserver() = default;
  AvSyncObserver& operator=(const AvSyncObserver&) { return *this; }

  virtual void OnSyncObjectReady(AvSyncMgr* manager) = 0;

 protected:
  AvSyncObserver(const AvSyncObserver&) = default;
  ~AvSyncObserver() = default;
};

}  // namespace Tamrel
