# Fails unless the shared library LIBRARY exports exactly JNI_OnLoad and the seventeen native
# methods: anything else visible could clash with other native code loaded into the JVM.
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
list(SORT found)
set(expected
    JNI_OnLoad
    Java_quenbry_pipes_impl_PipeBase_release
    Java_quenbry_pipes_impl_PipeFactory_doCreateMessagePipe
    Java_quenbry_pipes_impl_PipeFactory_doCreateMessageServer
    Java_quenbry_pipes_impl_PipeFactory_doCreateStreamPipe
    Java_quenbry_pipes_impl_PipeFactory_doCreateStreamServer
    Java_quenbry_pipes_impl_PipeServer_doAccept
    Java_quenbry_pipes_impl_PipeServer_doClose
    Java_quenbry_pipes_impl_PipeServer_getName
    Java_quenbry_pipes_impl_Pipe_doClose
    Java_quenbry_pipes_impl_Pipe_doFlush
    Java_quenbry_pipes_impl_Pipe_doGetTimeout
    Java_quenbry_pipes_impl_Pipe_doRead
    Java_quenbry_pipes_impl_Pipe_doReadB
    Java_quenbry_pipes_impl_Pipe_doSetTimeout
    Java_quenbry_pipes_impl_Pipe_doWrite
    Java_quenbry_pipes_impl_Pipe_doWriteB
    Java_quenbry_pipes_impl_Pipe_getName)
list(SORT expected)
if(NOT found STREQUAL expected)
  string(REPLACE ";" "\n  " shown "${found}")
  message(FATAL_ERROR "${LIBRARY} exports, besides or instead of the expected ones:\n  ${shown}")
endif()
message(STATUS "exports: ${found}")
