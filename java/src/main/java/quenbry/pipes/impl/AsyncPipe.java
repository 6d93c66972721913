package quenbry.pipes.impl;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.Objects;

/**
 * Reads and writes of a {@link Pipe} that the library's completion engine carries out. The call
 * that starts one returns at once, and the operation's outcome comes exactly once, on one of the
 * engine's few service threads, to its {@link Operation#finished(int, int)}: when the bytes
 * have moved, when the operation fails, and when it is cancelled or the pipe is closed under
 * it. No thread waits for an operation in flight.
 *
 * <p>The outcome is the Win32 error code (0 for success) and the bytes moved:
 *
 * <ul>
 *   <li>{@link #ERROR_MORE_DATA} for a read that took the first part of a longer message; the
 *       count is the part's length and the rest stays for the next read;
 *   <li>{@link #ERROR_BROKEN_PIPE} (or {@link #ERROR_PIPE_NOT_CONNECTED}) for a read at the
 *       end of the stream;
 *   <li>{@link #ERROR_OPERATION_ABORTED} for an operation ended by {@link Operation#cancel()}
 *       or by a close of the pipe; a cancel that comes too late leaves the operation's outcome
 *       as it was, bytes included;
 *   <li>any other code is a failure, which {@link #failure(boolean, int)} turns into the
 *       exception the blocking read or write of {@link Pipe} would throw.
 * </ul>
 *
 * <p>The pipe counts each operation as a call in flight from its start to its outcome (its
 * handle is not released before), and closing it ends every operation pending on it. A pipe
 * used through the engine may still be read and written directly by {@link Pipe}'s methods.
 * A read into an array, and a write from one, go through a native copy, made at the start for a
 * write and stored into the array just before the outcome for a read; a direct buffer is used in
 * place and kept reachable by the operation until its outcome.
 *
 * <p>Thread-safety: operations may be started and cancelled from any thread, one read and one
 * write at a time per pipe, as with the blocking calls.
 */
public final class AsyncPipe {
    static {
        NativeLibrary.loadFromInitializer();
    }

    /** The peer has gone: the end of the stream for a read. */
    public static final int ERROR_BROKEN_PIPE = 109;
    /** The peer is closing its end: for a write, the pipe has ended. */
    public static final int ERROR_NO_DATA = 232;
    /** No peer is connected any more. */
    public static final int ERROR_PIPE_NOT_CONNECTED = 233;
    /** The read took the first part of a longer message. */
    public static final int ERROR_MORE_DATA = 234;
    /** The operation was cancelled, or the pipe closed under it. */
    public static final int ERROR_OPERATION_ABORTED = 995;

    private AsyncPipe() {}

    static native void doAttach(long handle) throws IOException;

    static native long doStartRead(
            long handle, Operation operation, ByteBuffer direct, byte[] array, int offset,
            int length) throws IOException;

    static native long doStartWrite(
            long handle, Operation operation, ByteBuffer direct, byte[] array, int offset,
            int length) throws IOException;

    static native void doCancel(long handle, long record) throws IOException;

    static native void doRaise(boolean write, int code) throws IOException;

    /**
     * One read or write through the engine. An object serves one operation at a time and may be
     * started again once its outcome has come.
     */
    public abstract static class Operation {
        private Pipe pipe;
        private long handle;
        // 0 while the start is under way: the record is known once the native start returns.
        private long record;
        // Keeps a direct buffer reachable while the system may write into it.
        private ByteBuffer direct;
        private boolean pending;
        // Counts the starts, so that a start that returns after its outcome, and after a start
        // that followed it, does not give its record to the later one.
        private long starts;

        /**
         * The operation's outcome, once, on a service thread of the engine (on the starting
         * thread instead only when the engine has no memory to report it otherwise). It must
         * not block: other pipes' operations wait for the thread. Whatever it throws is lost.
         *
         * @param error 0 or the Win32 error, see {@link AsyncPipe}
         * @param count the bytes moved
         */
        protected abstract void finished(int error, int count);

        /**
         * Asks the system to end the operation early; it then finishes with {@link
         * #ERROR_OPERATION_ABORTED}, unless it finishes first as it would have.
         *
         * @return false if the operation is not in flight (not started, or its outcome has come),
         *     or its start has not yet returned
         */
        public final boolean cancel() {
            synchronized (this) {
                // A start still under way has no record to cancel yet: the operation then ends
                // as it would have, as after a cancel that comes too late.
                if (!pending || record == 0) {
                    return false;
                }
                try {
                    // The record lives while the outcome has not begun, which this lock holds off.
                    doCancel(handle, record);
                    return true;
                } catch (IOException e) {
                    return false;
                }
            }
        }

        /** Called by the native operation when its outcome has come; see {@link #finished}. */
        final void completed(int error, int count) {
            Pipe was;
            synchronized (this) {
                pending = false;
                was = pipe;
                pipe = null;
                direct = null;
            }
            if (was != null) {
                was.leave();
            }
            finished(error, count);
        }

        /** Starts the operation; true for a write that the system took whole inside the call. */
        boolean start(
                Pipe pipe, ByteBuffer direct, byte[] array, int offset, int length, boolean read)
                throws IOException {
            long handle = pipe.enter();
            long start;
            synchronized (this) {
                if (pending) {
                    pipe.leave();
                    throw new IllegalStateException("operation in flight");
                }
                this.pipe = pipe;
                this.handle = handle;
                this.direct = direct;
                record = 0;
                pending = true;
                start = ++starts;
            }
            // Outside the lock: the outcome may come before the call returns, and its thread,
            // which serves other pipes too, must not wait for this one to leave the native call.
            long started;
            try {
                started =
                        read
                                ? doStartRead(handle, this, direct, array, offset, length)
                                : doStartWrite(handle, this, direct, array, offset, length);
            } catch (IOException | RuntimeException | Error e) {
                // Nothing was started, so no outcome will come.
                synchronized (this) {
                    pending = false;
                    this.pipe = null;
                    this.direct = null;
                }
                pipe.leave();
                throw e;
            }
            synchronized (this) {
                // The native start marks a write done inside its call in the record's low bit.
                if (pending && starts == start) {
                    record = started & ~1L;
                }
            }
            return (started & 1L) != 0;
        }
    }

    /**
     * Ties the pipe to the engine; the pipe stays tied until it is closed, and a second call does
     * nothing. The direct transfers of {@link Pipe} keep working on it.
     *
     * @throws IOException if the pipe is closed or the engine cannot start
     */
    public static void attach(Pipe pipe) throws IOException {
        long handle = pipe.enter();
        try {
            doAttach(handle);
        } finally {
            pipe.leave();
        }
    }

    /**
     * Starts a read of up to {@code length} bytes into the direct buffer's memory at {@code
     * offset} (absolute; position and limit are not used or changed) on an attached pipe.
     *
     * @throws IOException if the pipe is closed or not attached; then no outcome comes
     * @throws IllegalStateException if the operation is in flight
     */
    public static void read(
            Pipe pipe, Operation operation, ByteBuffer direct, int offset, int length)
            throws IOException {
        checkDirect(direct, offset, length);
        if (direct.isReadOnly()) {
            throw new java.nio.ReadOnlyBufferException();
        }
        operation.start(pipe, direct, null, offset, length, true);
    }

    /**
     * Starts a read into {@code array}, as {@link #read(Pipe, Operation, ByteBuffer, int, int)}
     * does.
     */
    public static void read(Pipe pipe, Operation operation, byte[] array, int offset, int length)
            throws IOException {
        Objects.checkFromIndexSize(offset, length, array.length);
        operation.start(pipe, null, array, offset, length, true);
    }

    /**
     * Starts one write of {@code length} bytes from the direct buffer's memory at {@code offset}
     * on an attached pipe: one message on a message pipe.
     *
     * @return true when the system took the whole write inside this call: the buffer is free
     *     again and the caller may go on; the operation's outcome (a success of {@code length}
     *     bytes) still comes to {@link Operation#finished}, and the operation stays in flight
     *     until then
     * @throws IOException if the pipe is closed or not attached; then no outcome comes
     * @throws IllegalStateException if the operation is in flight
     */
    public static boolean write(
            Pipe pipe, Operation operation, ByteBuffer direct, int offset, int length)
            throws IOException {
        checkDirect(direct, offset, length);
        return operation.start(pipe, direct, null, offset, length, false);
    }

    /**
     * Starts one write from {@code array}, as {@link #write(Pipe, Operation, ByteBuffer, int,
     * int)}; the bytes are copied before this returns.
     */
    public static boolean write(
            Pipe pipe, Operation operation, byte[] array, int offset, int length)
            throws IOException {
        Objects.checkFromIndexSize(offset, length, array.length);
        return operation.start(pipe, null, array, offset, length, false);
    }

    /**
     * The exception that the blocking read (or write) of {@link Pipe} throws for the Win32 error
     * {@code code}: an {@link IOException} with the system's message for the call.
     */
    public static IOException failure(boolean write, int code) {
        try {
            doRaise(write, code);
        } catch (IOException e) {
            return e;
        }
        return new IOException((write ? "WriteFile" : "ReadFile") + "() failed <" + code + ">");
    }

    private static void checkDirect(ByteBuffer buffer, int offset, int length) {
        Objects.requireNonNull(buffer, "buffer");
        if (!buffer.isDirect()) {
            throw new IllegalArgumentException("Direct ByteBuffer required");
        }
        Objects.checkFromIndexSize(offset, length, buffer.capacity());
    }
}
