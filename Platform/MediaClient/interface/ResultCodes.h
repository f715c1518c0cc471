// Result codes of every library operation that can fail. 0 is success; a code
// is passed up unchanged by every layer that does not handle it itself.
#pragma once

namespace Tamrel {

enum ResultCode : int {
  kOk = 0,
  kErrMissing = 1,            // a prerequisite is missing (no media thread, no loader, no decoder)
  kErrNoMemory = 102,         // an object or record cannot be allocated
  kErrInvalidArg = 104,       // invalid argument or sample
  kErrNothing = 105,          // nothing there
  kErrNotOpen = 122,          // Start while the client is not open
  kErrNotStarted = 124,       // PushStream while the client is not started
  kErrNotAllowed = 127,       // not allowed or not supported in the current mode
  kErrSyncPending = 1702,     // the A/V sync manager queued the sample, no batch yet
  kErrDecoderWaitKey = 1704,  // the codec manager waits for a key frame / has no ready decoder
  kErrNoOutput = 1705,        // a decoder gave no output for this sample, decoding goes on
  kErrWatermark = 1709,       // the watermark check found the sample altered
  kErrQueueFull = 1713,       // a queue limit is exceeded
  kErrQueueWaitKey = 1714,    // a stream queue waits for a key frame
  kErrTimeOrder = 1715,       // the sample's time is not after (before, backward) the last accepted
  kErrBackwardNotReady = 1716,  // backward play cannot start the chosen video queue yet
  kErrNoOutputFormat = 1801,  // no listed output picture format can be produced
  kErrNoStepPosition = 2501,  // Step before a step position was set
};

}  // namespace Tamrel
