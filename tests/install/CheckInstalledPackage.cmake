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
          include/Platform/MediaClient/interface/CodecTypes.h
          share/doc/TamrelMediaClient/host-guide.md
          share/doc/TamrelMediaClient/examples/minimal_host.cpp
          share/doc/TamrelMediaClient/examples/guide/records.cpp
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

# A host written from the host guide alone: the guide's CMake project
# (guide_host/CMakeLists.txt) around the examples as installed, then the
# guide's pkg-config build (pkg_config_build.sh). Native builds only: the
# plug-in module and the rpath are the build machine's.
if(NOT TOOLCHAIN_FILE)
  set(guide_src ${WORK_DIR}/guide-host-src)
  file(COPY ${prefix}/share/doc/TamrelMediaClient/examples/ DESTINATION ${guide_src})
  file(COPY ${SOURCE_DIR}/tests/install/guide_host/CMakeLists.txt DESTINATION ${guide_src})
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${guide_src} -B ${WORK_DIR}/guide-host
                          -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring the guide's host against the package failed:\n${out}${err}")
  endif()
  file(REAL_PATH ${prefix}/lib/tamrel/codecs plugin_dir)
  if(NOT out MATCHES "codec plug-ins installed in ([^\n]*)")
    message(FATAL_ERROR "the package names no plug-in directory:\n${out}")
  endif()
  file(REAL_PATH "${CMAKE_MATCH_1}" named_dir)
  if(NOT named_dir STREQUAL plugin_dir)
    message(FATAL_ERROR "TamrelMediaClient_PLUGIN_DIR is ${named_dir}, not ${plugin_dir}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/guide-host RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building the guide's host against the package failed")
  endif()
  foreach(program minimal_host records_host "plugin_host;${WORK_DIR}/guide-host/codecs"
                  "step_host;${WORK_DIR}/guide-host/codecs")
    execute_process(COMMAND ${WORK_DIR}/guide-host/${program} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "the guide's ${program} built against the package failed: ${rc}\n${out}")
    endif()
  endforeach()

  if(PKG_CONFIG)
    get_filename_component(pkg_config_dir ${PKG_CONFIG} DIRECTORY)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env CXX=${CXX} PKG_CONFIG_PATH=${prefix}/lib/pkgconfig
                            "PATH=${pkg_config_dir}:$ENV{PATH}"
                            sh ${SOURCE_DIR}/tests/install/pkg_config_build.sh ${guide_src}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "the guide's pkg-config build failed: ${rc}\n${out}${err}")
    endif()
    string(REGEX REPLACE ".*\n" "" pc_plugin_dir "${out}")
    file(REAL_PATH "${pc_plugin_dir}" pc_plugin_dir)
    if(NOT pc_plugin_dir STREQUAL plugin_dir)
      message(FATAL_ERROR "pkg-config's plugindir is ${pc_plugin_dir}, not ${plugin_dir}")
    endif()
  endif()
endif()
message(STATUS "installed package works")
