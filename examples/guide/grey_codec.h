// The guide's own codec, shared by its plug-in module (my_codec.cpp) and
// the host that loads it (plugin_host.cpp).
//
// A sample's payload is two bytes: the grey level of the whole picture, and
// 1 when the picture is a reference that is shown after the pictures coded
// behind it (as a P-picture is shown after the B-pictures that follow it in
// decoding order), 0 when it is shown at once. Decoding order I0 P3 B1 B2
// is therefore shown I0 B1 B2 P3: the decoder holds each reference back
// until the next one comes, or until it is drained.
#pragma once

#include <Platform/MediaClient/interface/Guid.h>

namespace guide {

// The codec type a host writes into every sample of this codec.
inline const Tamrel::Guid kCodecTypeGrey = Tamrel::Guid::Parse("{0C6F1D52-8E3B-4A97-B2D4-5F1E0A9C7B33}");
// The plug-in class that decodes it, as named in decoder preferences.
inline const Tamrel::Guid kGreyDecoderClassId = Tamrel::Guid::Parse("{A41E7C09-3B5D-4F28-9C61-D8E2B07F4A15}");

}  // namespace guide
