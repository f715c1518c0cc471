# Writes the bytes of a file as the C++ source of EmbeddedClip, so that the
# clip is compiled into the program.
#   cmake -DIN=<clip> -DOUT=<source> -P EmbedClip.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Twenty bytes a line (CMake's expressions have no repeat counts).
set(line "")
foreach(i RANGE 1 20)
  string(APPEND line "0x[0-9a-f][0-9a-f],")
endforeach()
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp
"// Generated from ${IN} by EmbedClip.cmake; do not edit.
#include \"EmbeddedClip.h\"

namespace Tamrel {

namespace {
const uint8_t kClip[${size}] = {
${bytes}
};
}  // namespace

const uint8_t* EmbeddedClip::Data() { return kClip; }
size_t EmbeddedClip::Size() { return sizeof kClip; }

}  // namespace Tamrel
")
file(RENAME ${OUT}.tmp ${OUT})
