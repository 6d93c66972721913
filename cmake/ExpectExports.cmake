# The export check shared by the scripts that read a built library's exports: the native
# library must export exactly JNI_OnLoad, JNI_OnUnload, the seventeen native methods of the peer classes and
# the natives added beside them (the server made with its settings, the accept with a limit,
# the count of bytes a read could take now, the security natives, the reads and writes through
# the completion engine, the accepts that wait without a thread, the client's wait for an
# instance and the shared-memory switch per pipe name and its reason), since anything else visible could clash with other native code loaded into the same JVM.

# Fails, listing what LIBRARY exports, unless the names in the list variable EXPORTS_VAR are
# exactly the expected ones; sorts that list in place.
function(esk_expect_exports LIBRARY EXPORTS_VAR)
  set(found ${${EXPORTS_VAR}})
  list(SORT found)
  set(expected
      JNI_OnLoad
      JNI_OnUnload
      Java_quenbry_pipes_impl_AsyncAccept_doCancel
      Java_quenbry_pipes_impl_AsyncAccept_doStart
      Java_quenbry_pipes_impl_AsyncPipe_doAttach
      Java_quenbry_pipes_impl_AsyncPipe_doCancel
      Java_quenbry_pipes_impl_AsyncPipe_doRaise
      Java_quenbry_pipes_impl_AsyncPipe_doStartRead
      Java_quenbry_pipes_impl_AsyncPipe_doStartWrite
      Java_quenbry_pipes_impl_PipeBase_release
      Java_quenbry_pipes_impl_PipeFactory_doCreateMessagePipe
      Java_quenbry_pipes_impl_PipeFactory_doCreateMessageServer
      Java_quenbry_pipes_impl_PipeFactory_doCreateStreamPipe
      Java_quenbry_pipes_impl_PipeFactory_doCreateStreamServer
      Java_quenbry_pipes_impl_PipeFactory_doWaitForInstance
      Java_quenbry_pipes_impl_PipeSecurity_doCreateServer
      Java_quenbry_pipes_impl_PipeSecurity_doOpen
      Java_quenbry_pipes_impl_PipeSecurity_doPeerProcessId
      Java_quenbry_pipes_impl_PipeSecurity_doPeerUser
      Java_quenbry_pipes_impl_PipeServer_doAccept
      Java_quenbry_pipes_impl_PipeServer_doAcceptWithin
      Java_quenbry_pipes_impl_PipeServer_doClose
      Java_quenbry_pipes_impl_PipeServer_getName
      Java_quenbry_pipes_impl_Pipe_doAvailable
      Java_quenbry_pipes_impl_Pipe_doClose
      Java_quenbry_pipes_impl_Pipe_doFlush
      Java_quenbry_pipes_impl_Pipe_doGetTimeout
      Java_quenbry_pipes_impl_Pipe_doRead
      Java_quenbry_pipes_impl_Pipe_doReadB
      Java_quenbry_pipes_impl_Pipe_doSetTimeout
      Java_quenbry_pipes_impl_Pipe_doWrite
      Java_quenbry_pipes_impl_Pipe_doWriteB
      Java_quenbry_pipes_impl_Pipe_getName
      Java_quenbry_pipes_impl_ServerFactory_doCreateServer
      Java_quenbry_pipes_impl_SharedMemory_doPath
      Java_quenbry_pipes_impl_SharedMemory_doSetForName)
  list(SORT expected)
  if(NOT found STREQUAL expected)
    string(REPLACE ";" "\n  " shown "${found}")
    message(FATAL_ERROR "${LIBRARY} exports, besides or instead of the expected ones:\n  ${shown}")
  endif()
  set(${EXPORTS_VAR} ${found} PARENT_SCOPE)
endfunction()
