// Everything a host of the media-client library needs: the clients, their
// factories and observers, the allocator interface, the Stream record with
// its descriptors and FindExtension, result codes, picture formats, the codec
// type ids and the plug-in class ids of the shipped codec module, and the
// logging switches. A codec plug-in of your own includes PluginModule.h,
// VideoDecoder.h and AudioDecoder.h instead.
#pragma once

#include "AvSyncObserver.h"
#include "CodecTypes.h"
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
