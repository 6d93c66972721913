// Ends a thread's blocking socket call from another thread. A wait for one transfer blocks in
// the transfer's receive or send itself, as a plain socket call does, rather than in a poll
// followed by the call; closing the handle shuts the socket down, and everything else that must
// wake the waiter (a cancel, its event set, a change of read mode) interrupts the call with a
// signal of the stand-in's own.
#pragma once

#include <pthread.h>

namespace standin {

// True once the signal has a handler of ours and the calling thread does not block it (asked
// at its first wait): the handler is installed on first use, and only while the signal has no
// handler of the program's. Otherwise waits for a transfer poll first.
bool CallInterruptsAvailable();

// Sets the timeout `option` (SO_RCVTIMEO or SO_SNDTIMEO) of the socket `fd` to `milliseconds`
// (-1: none); false when the socket refuses it.
bool SetCallTimeout(int fd, int option, int milliseconds);

// Ends the blocking call of `thread` on `fd` whose timeout is `option`, or the one it is about
// to start: the signal ends a call in progress or one that starts while it is pending, and
// the shortest timeout, set first, one that the signal came too early for (after a tick or two
// of the kernel's clock). The caller holds the lock under which the thread leaves its call, so
// that `thread` is still inside it.
void InterruptCall(pthread_t thread, int fd, int option);

// Called by a thread that InterruptCall may have signalled, once it has left its call and taken
// that lock: hands over the signal if it is still pending, so that it cannot end a later call
// of the program's, which may not expect EINTR.
void DrainInterrupt();

}  // namespace standin
