// Ends a thread's blocking receive from another thread. A waiting read blocks in the receive
// itself, as a plain socket read does, rather than in a poll followed by the receive; closing
// the handle shuts the socket down, and everything else that must wake the waiter (a cancel, its
// event set, a change of read mode) interrupts the receive with a signal of the stand-in's own.
#pragma once

#include <pthread.h>

namespace standin {

// True once the signal has a handler of ours and the calling thread does not block it (asked
// at its first wait): the handler is installed on first use, and only while the signal has no
// handler of the program's. Otherwise waiting reads poll first.
bool ReceiveInterruptsAvailable();

// Sets a receive timeout of `milliseconds` (-1: none) on the socket `fd`; false when the
// socket refuses it.
bool SetReceiveTimeout(int fd, int milliseconds);

// Ends the blocking receive of `thread` on `fd`, or the one it is about to start: the signal
// ends a receive in progress, and the shortest receive timeout, set first, one that the signal
// came too early for. The caller holds the lock under which the receiver leaves its receive, so
// that `thread` is still inside it.
void InterruptReceive(pthread_t thread, int fd);

}  // namespace standin
