#!/bin/sh
# Builds and runs the minimal example host with nothing but pkg-config, in
# the directory given (which holds minimal_host.cpp); PKG_CONFIG_PATH names
# the installed package's lib/pkgconfig when it is not a system prefix.
set -eu
cd "$1"
# The library is found at run time through the rpath set here (or through
# LD_LIBRARY_PATH, or because libdir is one the dynamic linker searches).
${CXX:-c++} -std=c++20 minimal_host.cpp $(pkg-config --cflags --libs tamrel-mediaclient) \
    -Wl,-rpath,"$(pkg-config --variable=libdir tamrel-mediaclient)" -o minimal_host
./minimal_host
# The directory of the installed codec plug-ins, for SetPluginDir:
pkg-config --variable=plugindir tamrel-mediaclient
