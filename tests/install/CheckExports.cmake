# Lists what the built library exports and checks it is the public
# interface and nothing else: the factories, the log switches, the Stream
# helpers, MediaClient's own members and the vtables and type information of
# the interface classes. Nothing of the implementation (clients, managers,
# platform layer) may be reachable from a host.
#
# Windows: every name in the DLL's export table (objdump -p) must be one of
# those. Linux: every exported name in namespace Tamrel must be one of those;
# the ELF toolchain also exports weak instantiations of standard-library
# templates the library uses, which are the standard library's, not ours.
#
# LIBRARY: the DLL or shared object; OBJDUMP or NM: the tool to list it with;
# CXXFILT: the demangler; WINDOWS: true for a DLL.
if(WINDOWS)
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump -p failed on ${LIBRARY}")
  endif()
  # The names follow the "[Ordinal/Name Pointer] Table" heading, one a line
  # as "[   n] name", up to the next blank line.
  string(FIND "${listing}" "[Ordinal/Name Pointer] Table" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${LIBRARY} has no export table")
  endif()
  string(SUBSTRING "${listing}" ${at} -1 table)
  string(REGEX MATCH "Table\n([^\n]+\n)+" table "${table}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")
  set(names)
  foreach(entry ${entries})
    string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
    list(APPEND names ${name})
  endforeach()
else()
  execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm -D failed on ${LIBRARY}")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  set(names)
  foreach(line ${lines})
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
    list(APPEND names ${name})
  endforeach()
endif()
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "no exported names found in ${LIBRARY}")
endif()

string(REPLACE ";" "\n" mangled "${names}")
file(WRITE ${WORK_DIR}/exports.txt "${mangled}\n")
execute_process(COMMAND ${CXXFILT} INPUT_FILE ${WORK_DIR}/exports.txt OUTPUT_VARIABLE demangled RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "c++filt failed")
endif()
string(REGEX MATCHALL "[^\n]+" symbols "${demangled}")

set(classes "MediaClient|SearchMediaClient|PreviewMediaClient|SearchMediaClientObserver|PreviewMediaClientObserver|AvSyncObserver|StreamAllocator")
set(functions "CreateSearchMediaClient|CreatePreviewMediaClient|SetLogLevelEnabled|DisableAllLogLevels|SetLogSink|FindExtension|GetExtensionDataLength|GetEndValue")
set(public "^((vtable|typeinfo|typeinfo name) for )?Tamrel::(${classes})(::|$)|^Tamrel::(${functions})\\(")
set(unexpected)
foreach(symbol ${symbols})
  if(symbol MATCHES "${public}")
    continue()
  endif()
  if(WINDOWS OR symbol MATCHES "Tamrel::")
    list(APPEND unexpected "${symbol}")
  endif()
endforeach()
foreach(required "Tamrel::CreateSearchMediaClient(" "Tamrel::CreatePreviewMediaClient(" "vtable for Tamrel::MediaClient")
  string(FIND "${demangled}" "${required}" at)
  if(at EQUAL -1)
    list(APPEND unexpected "missing: ${required}")
  endif()
endforeach()
if(unexpected)
  list(JOIN unexpected "\n  " text)
  message(FATAL_ERROR "${LIBRARY} exports more or less than the interface:\n  ${text}")
endif()
message(STATUS "${LIBRARY}: ${count} exported names, all of the interface")
