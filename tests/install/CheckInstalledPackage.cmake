# Installs the built library into a fresh prefix, then configures, builds
# and runs a tiny host that sees nothing but that prefix: once through
# find_package(TamrelMediaClient) and once through pkg-config.
#
# In a cross build (TOOLCHAIN_FILE given) the host is built with the same
# toolchain file and run through EMULATOR; the pkg-config route is skipped,
# as the build machine's pkg-config describes the build machine.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(host_toolchain)
if(TOOLCHAIN_FILE)
  set(host_toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
endif()

foreach(f include/Platform/MediaClient/interface/TamrelMediaClient.h
          include/Platform/MediaClient/interface/Stream.h
          include/Platform/MediaClient/interface/PluginModule.h
          lib/cmake/TamrelMediaClient/TamrelMediaClientConfig.cmake
          lib/pkgconfig/tamrel-mediaclient.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB internal ${prefix}/include/Platform/MediaClient/interface/*Impl*.h
                   ${prefix}/include/Platform/MediaClient/interface/*Mgr*.h)
if(internal)
  message(FATAL_ERROR "internal headers installed: ${internal}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/host -B ${WORK_DIR}/host
                        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_ROOT_PATH=${prefix}
                        -DCMAKE_CXX_COMPILER=${CXX} ${host_toolchain}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the host against the package failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/host RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the host against the package failed")
endif()
execute_process(COMMAND ${EMULATOR} ${WORK_DIR}/host/package_host${EXE_SUFFIX} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the host built against the package failed: ${rc} ${out}")
endif()
message(STATUS "${out}")

# The host programs, when they are built: installed beside the library,
# each finds the installed plug-in on its own.
if(WITH_TOOLS)
  execute_process(COMMAND ${prefix}/bin/tamrel-play --no-progress --speed 0 --y4m /dev/null
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the installed tamrel-play failed: ${rc} ${err}")
  endif()
  execute_process(COMMAND ${prefix}/bin/tamrel-preview - ${WORK_DIR}/preview.png
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${WORK_DIR}/preview.png)
    message(FATAL_ERROR "the installed tamrel-preview failed: ${rc} ${err}")
  endif()
endif()

# pkg-config route
if(NOT TOOLCHAIN_FILE)
  find_program(PKG_CONFIG pkg-config)
endif()
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs tamrel-mediaclient OUTPUT_VARIABLE flags
                  RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know tamrel-mediaclient")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  execute_process(COMMAND ${CXX} -std=c++20 ${SOURCE_DIR}/tests/install/host/main.cpp ${flags}
                          -Wl,-rpath,${prefix}/lib -o ${WORK_DIR}/pc_host RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building with pkg-config flags failed")
  endif()
  execute_process(COMMAND ${WORK_DIR}/pc_host RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the pkg-config host failed: ${rc}")
  endif()
endif()
message(STATUS "installed package works")
