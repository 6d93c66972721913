package quenbry.pipes.impl;

import java.io.IOException;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;

/**
 * Where a native call that may block runs, from Java 21 on. A platform thread blocks in the
 * native call itself, as before: for one caller that is the shortest path. A virtual thread must
 * not: blocked inside a native method it would hold its carrier until the call returned, and
 * with as many such calls as carriers every other virtual thread would stop.
 *
 * <p>A virtual thread's read or write is started on the process's completion engine ({@link
 * AsyncPipe}) and the thread parks until the outcome comes; no thread is held for it meanwhile.
 * The pipe's timeout is kept here: at the deadline the transfer is cancelled and its outcome
 * waited for, so that bytes it moved in that moment are still the caller's, as on the direct
 * path. (An accept parks on the engine in {@link PipeServer}. A plain open never waits for a
 * server; an open with a wait waits in slices of a millisecond in {@link PipeFactory}.) A write
 * that the system takes inside its call, as most writes of a pipe with room are, returns at
 * once; its outcome, which can only be that success, comes later and is waited for by the next
 * write, which mostly finds it there.
 *
 * <p>An interrupt does not end the wait, as it does not end a native call of a platform thread
 * either: the interrupt status is set again when the call has ended.
 */
final class Blocking {
    private Blocking() {}

    /** True when the current thread must not block in a native call itself. */
    static boolean offload() {
        return Thread.currentThread().isVirtual();
    }

    /** A read into an array, as {@link Pipe#doReadB} makes it; a virtual thread parks. */
    static int read(Pipe pipe, long handle, byte[] array, int offset, int length)
            throws IOException {
        if (!offload()) {
            return Pipe.doReadB(handle, array, offset, length);
        }
        Parked transfer = Parked.attached(pipe);
        AsyncPipe.read(pipe, transfer, array, offset, length);
        return transfer.readOutcome(pipe, handle);
    }

    /** A read into a direct buffer, as {@link Pipe#doRead} makes it; a virtual thread parks. */
    static int read(Pipe pipe, long handle, ByteBuffer direct, int offset, int length)
            throws IOException {
        if (!offload()) {
            return Pipe.doRead(handle, direct, offset, length);
        }
        Parked transfer = Parked.attached(pipe);
        AsyncPipe.read(pipe, transfer, direct, offset, length);
        return transfer.readOutcome(pipe, handle);
    }

    /** A write from an array, as {@link Pipe#doWriteB} makes it; a virtual thread parks. */
    static void write(Pipe pipe, long handle, byte[] array, int offset, int length)
            throws IOException {
        if (!offload()) {
            Pipe.doWriteB(handle, array, offset, length);
            return;
        }
        Parked transfer = Parked.writing(pipe);
        if (AsyncPipe.write(pipe, transfer, array, offset, length)) {
            transfer.leaveRunning(pipe);
            return;
        }
        int written = transfer.writeOutcome(pipe, handle);
        // Both kinds of pipe take a whole write or fail, as the direct write checks too.
        if (written != length) {
            throw new IOException("WriteFile() wrote " + written + " of " + length + " bytes");
        }
    }

    /** A write from a direct buffer, as {@link Pipe#doWrite} makes it; a virtual thread parks. */
    static int write(Pipe pipe, long handle, ByteBuffer direct, int offset, int length)
            throws IOException {
        if (!offload()) {
            return Pipe.doWrite(handle, direct, offset, length);
        }
        Parked transfer = Parked.writing(pipe);
        if (AsyncPipe.write(pipe, transfer, direct, offset, length)) {
            transfer.leaveRunning(pipe);
            return length;
        }
        return transfer.writeOutcome(pipe, handle);
    }

    /** One transfer of a virtual thread, which parks until the outcome unparks it. */
    private static final class Parked extends AsyncPipe.Operation {
        // What await returns for a pipe closed while it waited: no Win32 code is negative.
        private static final int CLOSED = -1;

        // The thread that the outcome wakes; none once a write is left running.
        private volatile Thread waiter = Thread.currentThread();
        // Written before done is set, read after it is seen set.
        private int error;
        private int count;
        private volatile boolean done;
        private boolean timedOut;

        /** A transfer for the current thread on {@code pipe}, tied to the engine first. */
        static Parked attached(Pipe pipe) throws IOException {
            if (!pipe.attachedToEngine) {
                AsyncPipe.attach(pipe);
                pipe.attachedToEngine = true;
            }
            return new Parked();
        }

        /**
         * A write for the current thread on {@code pipe}, which holds its write lock: first waits
         * for the outcome of the write left running before it, or for the pipe's close.
         */
        static Parked writing(Pipe pipe) throws IOException {
            Parked before = (Parked) pipe.unfinishedWrite;
            if (before != null) {
                pipe.unfinishedWrite = null;
                before.waiter = Thread.currentThread();
                pipe.parkedWriter = before.waiter;
                try {
                    before.await(pipe, 0);
                } finally {
                    pipe.parkedWriter = null;
                }
            }
            return attached(pipe);
        }

        /** Leaves a write that the system has taken to its outcome, for the next write. */
        void leaveRunning(Pipe pipe) {
            waiter = null;
            pipe.unfinishedWrite = this;
        }

        @Override
        protected void finished(int error, int count) {
            this.error = error;
            this.count = count;
            done = true;
            Thread wake = waiter;
            if (wake != null) {
                LockSupport.unpark(wake);
            }
        }

        /** The read's count as {@link Pipe#doReadB} gives it: -1 at the end of the stream. */
        int readOutcome(Pipe pipe, long handle) throws IOException {
            pipe.parkedReader = waiter;
            int error;
            try {
                error = await(pipe, Pipe.doGetTimeout(handle));
            } finally {
                pipe.parkedReader = null;
            }
            if (error == CLOSED) {
                // Pipe reports the end of a closed pipe as the close it was.
                return -1;
            }
            switch (error) {
                case 0:
                    return count;
                case AsyncPipe.ERROR_MORE_DATA:
                    throw new MoreDataException("ReadFile() failed <234>");
                case AsyncPipe.ERROR_BROKEN_PIPE:
                    return -1;
                case AsyncPipe.ERROR_OPERATION_ABORTED:
                    if (pipe.isClosed()) {
                        // A read that a close ended reads as the end, which Pipe reports as
                        // the close it was.
                        return -1;
                    }
                    throw aborted(false);
                default:
                    throw AsyncPipe.failure(false, error);
            }
        }

        /** The write's count. */
        int writeOutcome(Pipe pipe, long handle) throws IOException {
            pipe.parkedWriter = waiter;
            int error;
            try {
                error = await(pipe, Pipe.doGetTimeout(handle));
            } finally {
                pipe.parkedWriter = null;
            }
            if (error == CLOSED) {
                // As a write that a close ended fails on the direct path; Pipe reports it as
                // the close it was.
                throw AsyncPipe.failure(true, AsyncPipe.ERROR_BROKEN_PIPE);
            }
            if (error == 0) {
                return count;
            }
            if (error == AsyncPipe.ERROR_OPERATION_ABORTED) {
                // A write that a close ended failed as one whose peer has gone, as on the
                // direct path; Pipe reports it as the close it was.
                throw pipe.isClosed()
                        ? AsyncPipe.failure(true, AsyncPipe.ERROR_BROKEN_PIPE)
                        : aborted(true);
            }
            throw AsyncPipe.failure(true, error);
        }

        private IOException aborted(boolean write) {
            return timedOut
                    ? new SocketTimeoutException("Pipe operation timed out")
                    : AsyncPipe.failure(write, AsyncPipe.ERROR_OPERATION_ABORTED);
        }

        /**
         * Parks until the outcome has come, cancelling the transfer after {@code milliseconds}
         * (none for 0); returns the outcome's error, or {@link #CLOSED} once the pipe has been closed. A close
         * wakes the thread, which then leaves without the outcome: closing cancels the
         * transfer, whose record and buffer the operation keeps until its outcome comes, and
         * which holds the pipe's handle open until then, so nothing waits on the engine for a
         * pipe that is gone.
         */
        private int await(Pipe pipe, int milliseconds) {
            long limit = TimeUnit.MILLISECONDS.toNanos(milliseconds);
            long deadline = System.nanoTime() + limit;
            boolean interrupted = false;
            while (!done) {
                if (pipe.isClosed()) {
                    if (interrupted) {
                        Thread.currentThread().interrupt();
                    }
                    return done ? error : CLOSED;
                }
                if (limit > 0 && !timedOut) {
                    long left = deadline - System.nanoTime();
                    if (left <= 0) {
                        timedOut = true;
                        cancel();
                        continue;
                    }
                    LockSupport.parkNanos(this, left);
                } else {
                    LockSupport.park(this);
                }
                if (Thread.interrupted()) {
                    interrupted = true;
                }
            }
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
            return error;
        }
    }
}
