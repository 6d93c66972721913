// Ends a thread's blocking socket call from another thread. A wait for one transfer blocks in
// the transfer's receive or send itself, as a plain socket call does, rather than in a poll
// followed by the call. Closing the handle shuts the socket down; everything else that must
// wake the waiter (a cancel, its event set, a change of read mode) interrupts the call with a
// signal of the stand-in's own. Nothing depends on the signal arriving: every such call also
// carries a short timeout, the backstop, so that a signal the program has taken over, blocked
// or could not queue delays the end of the call by that much at most.
#pragma once

#include <pthread.h>

namespace standin {

// The longest a blocking call of a wait lasts, in milliseconds. A wait that has not ended by
// then goes on in a poll, which anything can wake through a descriptor; so the backstop also
// bounds how long a failed interrupt can delay a wait, and an idle wait costs one call more.
constexpr int kBlockingCallBackstop = 10;

// True once the signal has a handler of ours and the calling thread is not known to block it
// (asked at its first wait, and learnt again when an interrupt is found still pending): the
// handler is installed on first use, and only while the signal has no handler of the
// program's; the stand-in's teardown (dlclose, or the exit of the process) gives the default
// disposition back, once no thread can send the signal any more. Otherwise waits for a
// transfer poll.
bool CallInterruptsAvailable();

// Sets the timeout `option` (SO_RCVTIMEO or SO_SNDTIMEO) of the socket `fd` to `milliseconds`
// (-1: none); false when the socket refuses it.
bool SetCallTimeout(int fd, int option, int milliseconds);

// Ends the blocking call of `thread` on `fd` whose timeout is `option`, or the one it is about
// to start: the signal ends a call in progress or one that starts while it is pending, and
// the shortest timeout, set first, one that the signal came too early for. The caller holds
// the lock under which the thread leaves its call, so that `thread` is still inside it. True
// when a signal was queued for the thread, which must then take it (DrainInterrupt); false
// when none could be (the program has taken the signal over, its queue is full, or the stand-in
// is leaving the process and has given the signal back): the call then ends at its timeout.
bool InterruptCall(pthread_t thread, int fd, int option);

// Called by a thread that InterruptCall has signalled, once it has left its call and taken that
// lock: takes the signal if it has not been handled yet (the thread blocks it), so that it
// cannot end a later call of the program's, which may not expect EINTR.
void DrainInterrupt();

}  // namespace standin
