// Everything a host of the media-client library needs: the clients, their
// factories and observers, the allocator interface, the Stream record with
// its descriptors and FindExtension, result codes, picture formats and the
// logging switches.
#pragma once

#include "AvSyncObserver.h"
#include "Guid.h"
#include "LogControl.h"
#include "MediaClient.h"
#include "PixelFormat.h"
#include "PreviewMediaClient.h"
#include "PreviewMediaClientObserver.h"
#include "ResultCodes.h"
#include "SearchMediaClient.h"
#include "SearchMediaClientObserver.h"
#include "Stream.h"
#include "StreamAllocator.h"
#include "StreamDesc.h"
#include "StreamId.h"
#include "TamrelExport.h"
