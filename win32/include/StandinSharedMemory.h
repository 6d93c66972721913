/* Stand-in only: the switches of the path by which two ends of the stand-in on one machine move
 * their bytes through memory they share instead of the socket, and where an end's bytes go.
 * Windows has no such path; the library's stand-in twin of its shared-memory switch calls
 * these. An instance decides when it is made and a client when it opens, both ends must want
 * the path, and either end keeps the socket with a peer that does not take part. */
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* For every pipe of this process made or opened from now on; until the first call, the
 * environment variable WIN32_STANDIN_SHARED_MEMORY decides ("1" for on). */
void StandinSetSharedMemory(BOOL on);

/* For the pipes of `name` (\\.\pipe\...) that this process makes or opens from now on, under
 * the process's switch. FALSE with ERROR_INVALID_NAME for a name that is no local pipe name,
 * ERROR_NOT_ENOUGH_MEMORY when the name cannot be kept. */
BOOL StandinSetSharedMemoryForName(LPCWSTR name, BOOL on);

/* Where a pipe end's bytes go: "ring" once both ends moved them into shared memory, else a
 * text that says why not. Null for a handle that is no pipe. */
const char* StandinSharedMemoryPath(HANDLE pipe);

#ifdef __cplusplus
}
#endif
