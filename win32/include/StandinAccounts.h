/* Stand-in only: the user account behind a pipe's peer. Windows tells it through the token of
 * the peer's process; the stand-in through the credentials the kernel recorded when the
 * connection was made. The library's stand-in twin of its peer identity calls these. */
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The process id and the user id of the process at the other end of the connected pipe, as
 * they were when it connected, read in one call. FALSE with ERROR_INVALID_HANDLE for a handle
 * that names no pipe, ERROR_PIPE_NOT_CONNECTED for a server end without a client, and
 * ERROR_INVALID_PARAMETER for a null pointer. */
BOOL StandinGetNamedPipePeer(HANDLE pipe, DWORD* processId, DWORD* userId);

/* The user id this process runs as (its effective one, which the stand-in's pipes check). */
DWORD StandinGetCurrentUser(void);

/* The name of user `userId` from the system's account database, or its number in decimal when
 * the database has no entry, as UTF-16 without a terminator. Returns the length of the name;
 * `buffer` receives it only when `capacity` holds that many units. */
DWORD StandinGetAccountName(DWORD userId, WCHAR* buffer, DWORD capacity);

#ifdef __cplusplus
}
#endif
