# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (posix thread
# model, which gives std::thread and std::mutex), and runs what it builds
# under wine64.
#
#   cmake -S . -B build/windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake
#
# libgcc, libstdc++ and winpthread are linked statically into every module
# (the library's DLL, plug-ins, programs), so that a module depends only on
# system DLLs and can be copied anywhere. Hosts and plug-ins must still be
# built with this same toolchain: the interface passes standard-library
# types and uses the GCC C++ ABI.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAMREL_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${TAMREL_MINGW_TRIPLET}-gcc-posix ${TAMREL_MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${TAMREL_MINGW_TRIPLET}-g++-posix ${TAMREL_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TAMREL_MINGW_TRIPLET}-windres)

# Appended, so that a caller may add roots of its own (an installed prefix).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TAMREL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static")
endforeach()

# ctest runs the test programs (and gtest_discover_tests lists their tests)
# through this. WINEPREFIX, WINEDEBUG and a running wineserver are the
# caller's business (scripts/test.sh sets them up inside the build tree).
find_program(TAMREL_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(TAMREL_WINE64 NAMES wine64 wine)
if(TAMREL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAMREL_WINE64})
endif()
