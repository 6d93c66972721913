/* Stand-in only: what tests of the stand-in and of code above it may ask or arrange so that
 * they order threads by state, never by sleeping. Nothing in the library calls these. */
#pragma once

#include <windows.h>
/* StandinSharedMemoryPath, which tests read too. */
#include "StandinSharedMemory.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Counts from now on the threads blocked in waits, for StandinBlockedWaiters: a test program
 * calls it before it starts any thread whose wait it counts. Until then waits are not counted,
 * which spares each of them two locked instructions on a line that all waiting threads share. */
void StandinCountBlockedWaiters(void);

/* How many threads are blocked in the poll or the socket call of a wait (WaitForSingleObject,
 * WaitForMultipleObjects, GetOverlappedResult with bWait, a synchronous transfer) right now. */
long StandinBlockedWaiters(void);

/* The pending operations of a pipe end; -1 when `pipe` does not name one. */
int StandinActiveOperations(HANDLE pipe);

/* Runs at the start of every CloseHandle, on the closing thread, before the handle is looked
 * up; null removes the hook. */
typedef void (*StandinCloseHook)(HANDLE handle);
void StandinSetCloseHook(StandinCloseHook hook);

/* Runs on a thread that waits for a transfer in its blocking receive or send, once the call is
 * known to everything that can end it (a cancel, a close, a set event) and just before it
 * starts; null removes the hook. */
typedef void (*StandinBlockingCallHook)(void);
void StandinSetBlockingCallHook(StandinBlockingCallHook hook);

#ifdef __cplusplus
}
#endif
