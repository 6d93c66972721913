cmake_minimum_required(VERSION 3.25)
# Fails unless the DLL LIBRARY exports exactly the natives listed in ExpectExports.cmake and
# imports from nothing but system DLLs: a DLL of the compiler's runtime would have to ship
# beside it, and any other export could clash with native code loaded into the same JVM. With NM
# given, it also fails unless the thread-exit callback lies in the image's TLS callback array,
# between the C runtime's markers __xl_a and __xl_z, where the loader looks for it.
include(${CMAKE_CURRENT_LIST_DIR}/ExpectExports.cmake)

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p failed on ${LIBRARY}")
endif()

# The export names stand in the name pointer table, one "[ordinal] name" line each, up to the
# next blank line.
string(FIND "${listing}" "[Ordinal/Name Pointer] Table" start)
if(start LESS 0)
  message(FATAL_ERROR "${LIBRARY} has no export table")
endif()
string(SUBSTRING "${listing}" ${start} -1 table)
string(FIND "${table}" "\n\n" end)
string(SUBSTRING "${table}" 0 ${end} table)
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
set(exports "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${row}")
  list(APPEND exports ${name})
endforeach()
esk_expect_exports(${LIBRARY} exports)

# Windows' own DLLs and the C runtime that every Windows has; nothing of the compiler's.
string(REGEX MATCHALL "DLL Name: [^\n]+" rows "${listing}")
set(imports "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^DLL Name: " "" name "${row}")
  string(TOLOWER "${name}" name)
  list(APPEND imports ${name})
endforeach()
set(allowed kernel32.dll advapi32.dll msvcrt.dll dbghelp.dll)
foreach(name IN LISTS imports)
  if(NOT name IN_LIST allowed)
    message(FATAL_ERROR "${LIBRARY} imports ${name}; only ${allowed} are allowed")
  endif()
endforeach()
if(NOT "kernel32.dll" IN_LIST imports)
  message(FATAL_ERROR "${LIBRARY} lists no imports from KERNEL32.dll: the import table was not read")
endif()
if(NM)
  execute_process(COMMAND ${NM} ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
  endif()
  foreach(symbol __xl_a __xl_z eskTlsCallback)
    if(NOT symbols MATCHES "([0-9a-fA-F]+) [A-Za-z] ${symbol}\n")
      message(FATAL_ERROR "${LIBRARY} has no symbol ${symbol}")
    endif()
    # Same-length hexadecimal addresses compare as text.
    set(at_${symbol} ${CMAKE_MATCH_1})
  endforeach()
  if(NOT (at_eskTlsCallback STRGREATER at___xl_a AND at_eskTlsCallback STRLESS at___xl_z))
    message(FATAL_ERROR "eskTlsCallback at ${at_eskTlsCallback} lies outside the TLS callback "
                        "array (${at___xl_a} to ${at___xl_z}): the loader would never call it")
  endif()
  message(STATUS "TLS callback at ${at_eskTlsCallback}, array ${at___xl_a} to ${at___xl_z}")
endif()
message(STATUS "exports: ${exports}")
message(STATUS "imports: ${imports}")
