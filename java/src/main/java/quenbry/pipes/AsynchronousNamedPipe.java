package quenbry.pipes;

import java.io.IOException;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousByteChannel;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.CompletionHandler;
import java.nio.channels.ReadPendingException;
import java.nio.channels.WritePendingException;
import java.time.Duration;
import java.util.Objects;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Executor;
import java.util.concurrent.Future;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import quenbry.pipes.impl.AsyncPipe;
import quenbry.pipes.impl.Pipe;
import quenbry.pipes.impl.PipeFactory;

/**
 * One end of a named pipe with asynchronous reads and writes: the client end opened with {@link
 * #open(String, PipeMode)} or {@link #openAsync(String, PipeMode, Duration)}, or a connection
 * that {@link NamedPipeServer#acceptAsync()} returned.
 *
 * <p>A read or write starts and returns at once; the library's completion engine carries it out,
 * without a thread waiting for it, and reports its outcome once, to a {@link CompletionHandler}
 * or through a {@link Future}. Reads return -1 at end of stream, when the peer has closed its
 * end. In {@link PipeMode#MESSAGE} mode each write sends one message, whole or not at all (an
 * empty buffer sends an empty message), and each read receives one message: a message longer
 * than the buffer's remaining room arrives in parts, none of them lost, and {@link
 * #isMessageComplete()} tells, once the read has completed, whether the message ended with it,
 * as {@link NamedPipe#isMessageComplete()} does.
 *
 * <p>The conventions are those of the JDK's {@link java.nio.channels.AsynchronousSocketChannel}:
 * one read and one write may be outstanding at a time, a second throws {@link
 * ReadPendingException} or {@link WritePendingException}; {@link #close()} ends outstanding
 * operations, which then fail with {@link AsynchronousCloseException}; an operation started on a
 * closed channel fails with {@link ClosedChannelException}; the buffer must not be touched while
 * its operation is outstanding. Bytes a read took before a close are delivered, not dropped.
 * Where this class departs from the JDK's channel:
 *
 * <ul>
 *   <li>Handlers run on one of the engine's few service threads (or on the {@link Executor}
 *       given at open or accept), never on the thread that started the operation, also when the
 *       bytes were there at once, so a handler that starts the next operation cannot recurse.
 *       Only an operation that ends before it starts (on a closed channel, or with no room in
 *       the buffer) reports on the starting thread, as the JDK's channels may.
 *       A handler on a service thread must not block: the operations of every other pipe wait
 *       for that thread. What a handler throws goes to the thread's uncaught-exception handler;
 *       the engine goes on.
 *   <li>There are no channel groups, socket options or read and write timeouts. {@link
 *       Future#cancel(boolean)} of a read or write asks the system to end the operation whatever
 *       {@code mayInterruptIfRunning} says, and does not close the channel. A cancelled read
 *       that the system could still end without taking bytes leaves the channel readable; one
 *       whose bytes arrived as it was cancelled stops further reads, which throw {@link
 *       IllegalStateException}, as the JDK's channels do after a cancelled read (the same for
 *       writes).
 *   <li>A write of a stream pipe writes every remaining byte, or fails.
 * </ul>
 *
 * <p>Heap buffers are copied to and from native memory; direct buffers are read into and written
 * from in place.
 *
 * <p>Thread-safety: operations may be started from any thread, one read and one write at a time;
 * {@code close} may be called from any thread, any number of times.
 */
public final class AsynchronousNamedPipe implements AsynchronousByteChannel {
    private final Pipe peer;
    private final PipeMode mode;
    // Null: handlers run on the engine's service threads.
    private final Executor handlers;
    private final AtomicBoolean reading = new AtomicBoolean();
    private final AtomicBoolean writing = new AtomicBoolean();
    // Set by a cancelled operation whose bytes moved anyway: the stream's state is then unknown.
    private volatile boolean readKilled;
    private volatile boolean writeKilled;
    // Written by the outcome of a read, before its handler runs.
    private volatile boolean messageComplete = true;

    private AsynchronousNamedPipe(Pipe peer, PipeMode mode, Executor handlers) {
        this.peer = peer;
        this.mode = mode;
        this.handlers = handlers;
    }

    /**
     * The channel over a connected pipe, which it then owns: tied to the engine, or closed when
     * that fails.
     */
    static AsynchronousNamedPipe wrap(Pipe pipe, PipeMode mode, Executor handlers)
            throws IOException {
        try {
            AsyncPipe.attach(pipe);
        } catch (IOException | RuntimeException | Error e) {
            try {
                pipe.close();
            } catch (IOException suppressed) {
                e.addSuppressed(suppressed);
            }
            throw e;
        }
        return new AsynchronousNamedPipe(pipe, mode, handlers);
    }

    /**
     * Opens the client end of an existing pipe at once, as {@link NamedPipe#open(String,
     * PipeMode)} does; handlers run on the engine's threads.
     *
     * @param name a short name or a full path, see {@link NamedPipe#path(String)}
     * @param mode the mode the server was created in
     * @return the connected channel
     * @throws NoSuchPipeException if nobody serves the name
     * @throws PipeBusyException if every instance of it has its client
     * @throws WrongPipeModeException if a message open meets a stream pipe
     * @throws IOException if the pipe cannot be opened for another reason
     */
    public static AsynchronousNamedPipe open(String name, PipeMode mode) throws IOException {
        String path = NamedPipe.path(name);
        Objects.requireNonNull(mode, "mode");
        return wrap(PipeFactory.open(path, mode == PipeMode.MESSAGE), mode, null);
    }

    /**
     * Opens the client end of a pipe, waiting on this thread while nobody serves the name and
     * while every instance is busy, as {@link NamedPipe#open(String, PipeMode, Duration)} does;
     * handlers run on the engine's threads.
     *
     * @param name a short name or a full path
     * @param mode the mode the server was created in
     * @param timeout how long to wait at most; {@link Duration#ZERO} waits without limit
     * @return the connected channel
     * @throws SocketTimeoutException if no instance became free in time
     * @throws IOException if the pipe cannot be opened for another reason
     */
    public static AsynchronousNamedPipe open(String name, PipeMode mode, Duration timeout)
            throws IOException {
        return open(name, mode, timeout, null);
    }

    /**
     * {@link #open(String, PipeMode, Duration)} with the handlers of the new channel run by
     * {@code handlers}.
     *
     * @param name a short name or a full path
     * @param mode the mode the server was created in
     * @param timeout how long to wait at most; {@link Duration#ZERO} waits without limit
     * @param handlers the executor of the channel's completion handlers; null runs them on the
     *     engine's threads
     * @return the connected channel
     * @throws SocketTimeoutException if no instance became free in time
     * @throws IOException if the pipe cannot be opened for another reason
     */
    public static AsynchronousNamedPipe open(
            String name, PipeMode mode, Duration timeout, Executor handlers) throws IOException {
        String path = NamedPipe.path(name);
        Objects.requireNonNull(mode, "mode");
        Objects.requireNonNull(timeout, "timeout");
        return wrap(PipeFactory.open(path, mode == PipeMode.MESSAGE, timeout), mode, handlers);
    }

    /**
     * Opens the client end of a pipe without holding a thread while it waits: the future
     * completes with the connected channel as soon as an instance is free, trying again after
     * a pause that grows from half a millisecond to 20 ms while nobody serves the name or every
     * instance is busy. It fails with {@link SocketTimeoutException} (whose cause is the last
     * failure to open) when the time is up, and at once with any other failure. Cancelling the
     * future stops the tries.
     *
     * @param name a short name or a full path
     * @param mode the mode the server was created in
     * @param timeout how long to wait at most; {@link Duration#ZERO} waits without limit
     * @return the future channel
     * @throws IllegalArgumentException if the name is empty or holds NUL, or the timeout is
     *     negative
     */
    public static CompletableFuture<AsynchronousNamedPipe> openAsync(
            String name, PipeMode mode, Duration timeout) {
        return openAsync(name, mode, timeout, null);
    }

    /**
     * {@link #openAsync(String, PipeMode, Duration)} with the handlers of the new channel run by
     * {@code handlers}. Stages that depend on the returned future without an executor of their
     * own run on the thread that completes it: the caller's, or the JDK's timer thread of {@link
     * CompletableFuture#delayedExecutor} when the open had to wait, which they must not block.
     *
     * @param name a short name or a full path
     * @param mode the mode the server was created in
     * @param timeout how long to wait at most; {@link Duration#ZERO} waits without limit
     * @param handlers the executor of the channel's completion handlers; null runs them on the
     *     engine's threads
     * @return the future channel
     * @throws IllegalArgumentException if the name is empty or holds NUL, or the timeout is
     *     negative
     */
    public static CompletableFuture<AsynchronousNamedPipe> openAsync(
            String name, PipeMode mode, Duration timeout, Executor handlers) {
        String path = NamedPipe.path(name);
        Objects.requireNonNull(mode, "mode");
        Objects.requireNonNull(timeout, "timeout");
        if (timeout.isNegative()) {
            throw new IllegalArgumentException("timeout < 0");
        }
        CompletableFuture<AsynchronousNamedPipe> future = new CompletableFuture<>();
        new WaitingOpen(path, mode, timeout, handlers, future).attempt();
        return future;
    }

    /** One open that tries again on a timer, holding no thread between tries. */
    private static final class WaitingOpen {
        private static final long FIRST_PAUSE_NANOS = TimeUnit.MICROSECONDS.toNanos(500);
        private static final long LAST_PAUSE_NANOS = TimeUnit.MILLISECONDS.toNanos(20);

        private final String path;
        private final PipeMode mode;
        private final Duration timeout;
        private final Executor handlers;
        private final CompletableFuture<AsynchronousNamedPipe> future;
        private final long start = System.nanoTime();
        private long pause = FIRST_PAUSE_NANOS;

        WaitingOpen(
                String path,
                PipeMode mode,
                Duration timeout,
                Executor handlers,
                CompletableFuture<AsynchronousNamedPipe> future) {
            this.path = path;
            this.mode = mode;
            this.timeout = timeout;
            this.handlers = handlers;
            this.future = future;
        }

        void attempt() {
            if (future.isDone()) {
                return;
            }
            IOException last;
            try {
                AsynchronousNamedPipe channel =
                        wrap(PipeFactory.open(path, mode == PipeMode.MESSAGE), mode, handlers);
                if (!future.complete(channel)) {
                    // Cancelled meanwhile: nobody will use the connection.
                    closeQuietly(channel);
                }
                return;
            } catch (NoSuchPipeException | PipeBusyException e) {
                last = e;
            } catch (Throwable e) {
                future.completeExceptionally(e);
                return;
            }
            long limit = saturatedNanos(timeout);
            long left = limit - (System.nanoTime() - start);
            if (!timeout.isZero() && left <= 0) {
                SocketTimeoutException timedOut =
                        new SocketTimeoutException(
                                "No instance of " + path + " became free within "
                                        + timeout.toMillis() + " ms");
                timedOut.initCause(last);
                future.completeExceptionally(timedOut);
                return;
            }
            long wait = timeout.isZero() ? pause : Math.min(pause, left);
            pause = Math.min(2 * pause, LAST_PAUSE_NANOS);
            try {
                // The try runs on the JDK's one timer thread: an open does not block, and so
                // many waiting opens cost no pool threads.
                CompletableFuture.delayedExecutor(wait, TimeUnit.NANOSECONDS, Runnable::run)
                        .execute(this::attempt);
            } catch (RejectedExecutionException e) {
                future.completeExceptionally(e);
            }
        }

        private static long saturatedNanos(Duration duration) {
            try {
                return duration.toNanos();
            } catch (ArithmeticException e) {
                return Long.MAX_VALUE;
            }
        }
    }

    /**
     * The mode this end was opened or accepted in.
     *
     * @return the mode
     */
    public PipeMode mode() {
        return mode;
    }

    /**
     * The full pipe path.
     *
     * @return the path the pipe was opened or created with
     * @throws IOException if the channel is closed
     */
    public String name() throws IOException {
        return peer.name();
    }

    /**
     * True unless the last completed read took only the first part of a message, whose rest the
     * next read returns. Stream reads always leave it true. Read it in the read's handler or
     * after its future has completed.
     *
     * @return whether the last read ended its message
     */
    public boolean isMessageComplete() {
        return messageComplete;
    }

    @Override
    public boolean isOpen() {
        return !peer.isClosed();
    }

    /**
     * Closes the channel: outstanding reads and writes fail with {@link
     * AsynchronousCloseException} (a read whose bytes had arrived completes with them), and the
     * peer sees the end of the stream once it has read what was written.
     */
    @Override
    public void close() throws IOException {
        peer.close();
    }

    @Override
    public <A> void read(
            ByteBuffer dst, A attachment, CompletionHandler<Integer, ? super A> handler) {
        Objects.requireNonNull(handler, "handler");
        startRead(dst, new Handed<>(attachment, handler));
    }

    @Override
    public Future<Integer> read(ByteBuffer dst) {
        Pending future = new Pending();
        future.operation = startRead(dst, future);
        return future;
    }

    @Override
    public <A> void write(
            ByteBuffer src, A attachment, CompletionHandler<Integer, ? super A> handler) {
        Objects.requireNonNull(handler, "handler");
        startWrite(src, new Handed<>(attachment, handler));
    }

    @Override
    public Future<Integer> write(ByteBuffer src) {
        Pending future = new Pending();
        future.operation = startWrite(src, future);
        return future;
    }

    @Override
    public String toString() {
        return "AsynchronousNamedPipe[" + mode + (isOpen() ? "" : ", closed") + "]";
    }

    /** Where an operation's outcome goes: a handler with its attachment, or a future. */
    private interface Outcome {
        /**
         * Takes the outcome's place against a cancel: false when a cancel came first, and then
         * nobody will see the outcome.
         */
        default boolean claim() {
            return true;
        }

        void completed(int count);

        void failed(Throwable failure);
    }

    private static final class Handed<A> implements Outcome {
        private final A attachment;
        private final CompletionHandler<Integer, ? super A> handler;

        Handed(A attachment, CompletionHandler<Integer, ? super A> handler) {
            this.attachment = attachment;
            this.handler = handler;
        }

        @Override
        public void completed(int count) {
            handler.completed(count, attachment);
        }

        @Override
        public void failed(Throwable failure) {
            handler.failed(failure, attachment);
        }
    }

    /** The future of a read or write; cancelling it cancels the operation. */
    private static final class Pending extends CompletableFuture<Integer> implements Outcome {
        volatile Transfer operation;
        // Taken by the first of the outcome and a cancel.
        private final AtomicBoolean claimed = new AtomicBoolean();

        @Override
        public boolean claim() {
            return claimed.compareAndSet(false, true);
        }

        @Override
        public void completed(int count) {
            complete(count);
        }

        @Override
        public void failed(Throwable failure) {
            completeExceptionally(failure);
        }

        @Override
        public boolean cancel(boolean mayInterruptIfRunning) {
            if (!claimed.compareAndSet(false, true)) {
                return false;
            }
            boolean cancelled = super.cancel(mayInterruptIfRunning);
            Transfer pending = operation;
            if (pending != null) {
                pending.cancel();
            }
            return cancelled;
        }
    }

    /** One read or write in flight: its buffer, where its outcome goes, and its direction. */
    private final class Transfer extends AsyncPipe.Operation {
        private final ByteBuffer buffer;
        private final int position;
        private final Outcome outcome;
        private final boolean write;

        Transfer(ByteBuffer buffer, Outcome outcome, boolean write) {
            this.buffer = buffer;
            this.position = buffer.position();
            this.outcome = outcome;
            this.write = write;
        }

        @Override
        protected void finished(int error, int count) {
            int result = 0;
            Throwable failure = null;
            boolean moved = false;
            if (error == 0 || (!write && error == AsyncPipe.ERROR_MORE_DATA)) {
                buffer.position(position + count);
                result = count;
                moved = true;
                if (!write) {
                    messageComplete = error == 0;
                }
            } else if (!write
                    && (error == AsyncPipe.ERROR_BROKEN_PIPE
                            || error == AsyncPipe.ERROR_PIPE_NOT_CONNECTED)) {
                messageComplete = true;
                result = peer.isClosed() ? 0 : -1;
                failure = peer.isClosed() ? new AsynchronousCloseException() : null;
            } else if (peer.isClosed()) {
                failure = new AsynchronousCloseException();
                if (error != AsyncPipe.ERROR_OPERATION_ABORTED) {
                    failure.initCause(AsyncPipe.failure(write, error));
                }
            } else if (error == AsyncPipe.ERROR_OPERATION_ABORTED) {
                failure = new java.util.concurrent.CancellationException();
            } else {
                failure = AsyncPipe.failure(write, error);
            }
            // Bytes that moved for a future already cancelled reach nobody: the stream's place is
            // then unknown to the caller, so the direction takes no more operations.
            if (!outcome.claim() && moved) {
                if (write) {
                    writeKilled = true;
                } else {
                    readKilled = true;
                }
            }
            // The next operation may start from the handler.
            (write ? writing : reading).set(false);
            if (failure == null) {
                deliver(outcome, result, null);
            } else {
                deliver(outcome, 0, failure);
            }
        }
    }

    private Transfer startRead(ByteBuffer dst, Outcome outcome) {
        Objects.requireNonNull(dst, "dst");
        if (dst.isReadOnly()) {
            throw new IllegalArgumentException("Read-only buffer");
        }
        if (readKilled) {
            throw new IllegalStateException("Reading not allowed due to cancellation");
        }
        if (!reading.compareAndSet(false, true)) {
            throw new ReadPendingException();
        }
        Transfer transfer = new Transfer(dst, outcome, false);
        if (!dst.hasRemaining()) {
            reading.set(false);
            deliver(outcome, 0, isOpen() ? null : new ClosedChannelException());
            return null;
        }
        try {
            if (dst.isDirect()) {
                AsyncPipe.read(peer, transfer, dst, dst.position(), dst.remaining());
            } else {
                AsyncPipe.read(
                        peer, transfer, dst.array(), dst.arrayOffset() + dst.position(),
                        dst.remaining());
            }
        } catch (IOException | RuntimeException e) {
            reading.set(false);
            deliver(outcome, 0, isOpen() ? e : new ClosedChannelException());
            return null;
        }
        return transfer;
    }

    private Transfer startWrite(ByteBuffer src, Outcome outcome) {
        Objects.requireNonNull(src, "src");
        if (writeKilled) {
            throw new IllegalStateException("Writing not allowed due to cancellation");
        }
        if (!writing.compareAndSet(false, true)) {
            throw new WritePendingException();
        }
        Transfer transfer = new Transfer(src, outcome, true);
        // An empty write of a message pipe is an empty message; of a stream, nothing to do.
        if (!src.hasRemaining() && mode == PipeMode.STREAM) {
            writing.set(false);
            deliver(outcome, 0, isOpen() ? null : new ClosedChannelException());
            return null;
        }
        try {
            if (src.isDirect()) {
                AsyncPipe.write(peer, transfer, src, src.position(), src.remaining());
            } else if (src.hasArray()) {
                AsyncPipe.write(
                        peer, transfer, src.array(), src.arrayOffset() + src.position(),
                        src.remaining());
            } else {
                // A read-only heap buffer shows no array: its bytes are copied out.
                byte[] copy = new byte[src.remaining()];
                src.duplicate().get(copy);
                AsyncPipe.write(peer, transfer, copy, 0, copy.length);
            }
        } catch (IOException | RuntimeException e) {
            writing.set(false);
            deliver(outcome, 0, isOpen() ? e : new ClosedChannelException());
            return null;
        }
        return transfer;
    }

    /**
     * Hands an outcome over on the handlers' executor, or on this thread (a service thread of
     * the engine, or the caller for an operation that ended before it started); a failing
     * handler is reported to the thread's uncaught-exception handler.
     */
    private void deliver(Outcome outcome, int count, Throwable failure) {
        Runnable call =
                () -> {
                    try {
                        if (failure == null) {
                            outcome.completed(count);
                        } else {
                            outcome.failed(failure);
                        }
                    } catch (Throwable thrown) {
                        Thread thread = Thread.currentThread();
                        thread.getUncaughtExceptionHandler().uncaughtException(thread, thrown);
                    }
                };
        if (handlers != null) {
            try {
                handlers.execute(call);
                return;
            } catch (RejectedExecutionException refused) {
                // The executor has shut down: the outcome is not lost, it runs here.
            }
        }
        call.run();
    }

    private static void closeQuietly(AsynchronousNamedPipe channel) {
        try {
            channel.close();
        } catch (IOException ignored) {
            // Nobody holds the channel; closing is all that is left to do with it.
        }
    }
}
