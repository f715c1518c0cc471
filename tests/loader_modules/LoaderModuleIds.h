// Class and codec ids of the plug-in modules that the loader's tests load.
// Shared by the modules and the test; needs nothing but Guid.h.
#pragma once

#include "Guid.h"

namespace Tamrel::LoaderModules {

// Classes of the codec plug-in type.
inline const Guid kAlphaClass = Guid::Parse("{A1000000-0000-4000-8000-000000000001}");  // video decoder
inline const Guid kBetaClass = Guid::Parse("{B2000000-0000-4000-8000-000000000002}");   // audio decoder
inline const Guid kGammaClass = Guid::Parse("{C3000000-0000-4000-8000-000000000003}");  // video decoder
inline const Guid kDeltaClass = Guid::Parse("{D4000000-0000-4000-8000-000000000004}");  // in the module of another ABI

// A plug-in type other than codecs, and its one class.
inline const Guid kOtherType = Guid::Parse("{0E000000-0000-4000-8000-00000000000E}");
inline const Guid kOtherClass = Guid::Parse("{0F000000-0000-4000-8000-00000000000F}");

// The codec types each decoder accepts.
inline const Guid kAlphaCodec = Guid::Parse("{A1C00000-0000-4000-8000-0000000000A1}");
inline const Guid kBetaCodec = Guid::Parse("{B2C00000-0000-4000-8000-0000000000B2}");
inline const Guid kGammaCodec = Guid::Parse("{C3C00000-0000-4000-8000-0000000000C3}");

}  // namespace Tamrel::LoaderModules
