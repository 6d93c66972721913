# Fails unless the shared library LIBRARY exports exactly the names listed in ExpectExports.cmake
# (JNI_OnLoad, JNI_OnUnload and the natives): anything else visible could clash with other native
# code loaded into the JVM.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/ExpectExports.cmake)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(found "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" symbol "${line}")
  list(APPEND found ${symbol})
endforeach()
esk_expect_exports(${LIBRARY} found)
message(STATUS "exports: ${found}")
