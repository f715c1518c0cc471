// Pushing a record while honouring the client's buffering requests.
#pragma once

#include <Platform/MediaClient/interface/TamrelMediaClient.h>

#include "StreamGate.h"

namespace guide {

// Pushes record, waiting while the client has asked to pause. 0: the record
// is the client's. Any other result: the client refused it for good and it
// has been given back through allocator.
int PushSample(Tamrel::SearchMediaClient& client, StreamGate& gate, Tamrel::StreamAllocator& allocator,
               Tamrel::Stream* record);

}  // namespace guide
