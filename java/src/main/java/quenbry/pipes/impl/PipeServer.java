package quenbry.pipes.impl;

import java.io.IOException;
import java.io.InterruptedIOException;
import java.net.SocketTimeoutException;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedChannelException;
import java.time.Duration;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;
import java.util.concurrent.locks.ReentrantLock;

/**
 * Peer of a native pipe server, which listens on one pipe name and hands out one connection per
 * {@link #accept()}.
 *
 * <p>Thread-safety: any number of threads may call {@code accept}; they take turns in the order
 * they came (a fair lock here, so that an accept with a limit waiting for its turn keeps its
 * limit), and the native server serialises them as well. {@link #close()} may be called from any thread and
 * wakes a blocked {@code accept}, which then fails with {@link AsynchronousCloseException}.
 * Connections already accepted stay open when the server closes.
 *
 * <p>A virtual thread's accept waits through the library's completion engine ({@link
 * AsyncAccept}): it parks, and no platform thread is held for it. A platform thread's accept
 * blocks in the native call, the shorter way for one caller.
 */
public final class PipeServer extends PipeBase {
    PipeServer(long handle) {
        super(handle, "Pipe server closed");
    }

    /** The peer of a new handle, which it then owns; released should making the peer fail. */
    static PipeServer wrap(long handle) {
        try {
            return new PipeServer(handle);
        } catch (Throwable e) {
            release(handle);
            throw e;
        }
    }

    static native long doAccept(long handle) throws IOException;

    static native long doAcceptWithin(long handle, long milliseconds) throws IOException;

    private final ReentrantLock turns = new ReentrantLock(true);

    static native String getName(long handle) throws IOException;

    static native void doClose(long handle) throws IOException;

    @Override
    void closeHandle(long handle) throws IOException {
        doClose(handle);
    }

    @Override
    String nameOf(long handle) throws IOException {
        return getName(handle);
    }

    /** Waits for the next client and returns its connection. */
    public Pipe accept() throws IOException {
        long handle = enter();
        try {
            turns.lock();
            try {
                if (Blocking.offload()) {
                    return parked(0);
                }
                return Pipe.wrap(doAccept(handle));
            } finally {
                turns.unlock();
            }
        } catch (IOException e) {
            throw closedOr(e);
        } finally {
            leave();
        }
    }

    /**
     * Waits at most {@code timeout} for the next client and returns its connection; {@link
     * Duration#ZERO} waits without limit.
     *
     * @throws SocketTimeoutException "Accept timed out" when no client came in time; the server
     *     stays open and the next accept may take the next client
     * @throws InterruptedIOException when the thread is interrupted while it waits for its turn
     *     behind another accept; the interrupt status stays set
     */
    public Pipe accept(Duration timeout) throws IOException {
        if (timeout.isNegative()) {
            throw new IllegalArgumentException("timeout < 0");
        }
        if (timeout.isZero()) {
            return accept();
        }
        long limit = saturatedNanos(timeout);
        long start = System.nanoTime();
        long handle = enter();
        try {
            try {
                if (!turns.tryLock(limit, TimeUnit.NANOSECONDS)) {
                    throw new SocketTimeoutException("Accept timed out");
                }
            } catch (InterruptedException interrupted) {
                Thread.currentThread().interrupt();
                throw new InterruptedIOException("Interrupted while waiting to accept");
            }
            try {
                // Rounded up, so that a limit shorter than a millisecond still waits.
                long leftNanos = Math.max(0, limit - (System.nanoTime() - start));
                if (Blocking.offload()) {
                    return parked(Math.max(1, leftNanos));
                }
                long millis =
                        leftNanos >= Long.MAX_VALUE - 999_999
                                ? Long.MAX_VALUE
                                : (leftNanos + 999_999) / 1_000_000;
                return Pipe.wrap(doAcceptWithin(handle, millis));
            } finally {
                turns.unlock();
            }
        } catch (SocketTimeoutException e) {
            throw e;
        } catch (IOException e) {
            throw closedOr(e);
        } finally {
            leave();
        }
    }

    /**
     * Starts an accept that holds no thread while it waits; the future completes on a service
     * thread of the completion engine with the next connection, or exceptionally: with {@link
     * AsynchronousCloseException} when the server closes first, with the accept's {@link
     * IOException} otherwise. Stages that depend on it without an executor of their own run on
     * that thread and must not block it. Cancelling the future ends the accept unless its client
     * has come already; a client it did not take stays for the next accept. Asynchronous
     * accepts are not ordered behind blocking ones: whichever waits when a client comes may
     * take it.
     *
     * @throws ClosedChannelException if the server is closed
     * @throws IOException if no instance can listen
     */
    public CompletableFuture<Pipe> acceptAsync() throws IOException {
        Pending pending = new Pending();
        try {
            AsyncAccept.accept(this, pending);
        } catch (ClosedChannelException e) {
            throw e;
        } catch (IOException e) {
            throw closedOr(e);
        }
        return pending.future;
    }

    /** An accept of acceptAsync, which its future can cancel. */
    private final class Pending extends AsyncAccept.Operation {
        final Accepted future = new Accepted();

        /** The future of the accept; a cancel ends the accept unless its client has come. */
        final class Accepted extends CompletableFuture<Pipe> {
            @Override
            public boolean cancel(boolean mayInterruptIfRunning) {
                if (!Pending.this.cancel()) {
                    return false;
                }
                // The accept's outcome, which comes on a service thread, may have cancelled
                // the future already.
                super.cancel(mayInterruptIfRunning);
                return true;
            }

            void cancelled() {
                super.cancel(false);
            }
        }

        @Override
        protected void finished(Pipe connection, int error) {
            if (connection != null) {
                if (!future.complete(connection)) {
                    // The future was completed otherwise: nobody will take the connection.
                    closeQuietly(connection);
                }
            } else if (error == AsyncAccept.ERROR_OPERATION_ABORTED && !isClosed()) {
                future.cancelled();
            } else {
                future.completeExceptionally(failure(error));
            }
        }
    }

    /**
     * A virtual thread's accept: started through the engine, then parked until its outcome.
     * With a limit ({@code limitNanos > 0}) the accept is cancelled at the deadline, unless its
     * client has come. An interrupt does not end the wait, as it does not end a platform
     * thread's accept either: the interrupt status is set again at the end.
     */
    private Pipe parked(long limitNanos) throws IOException {
        Parked waiter = new Parked(Thread.currentThread());
        AsyncAccept.accept(this, waiter);
        long deadline = System.nanoTime() + limitNanos;
        boolean interrupted = false;
        boolean cancelled = false;
        while (!waiter.done) {
            if (limitNanos > 0 && !cancelled) {
                long left = deadline - System.nanoTime();
                if (left <= 0) {
                    // Once cancelled the outcome comes soon; if the cancel came too late, the
                    // client's connection comes instead and is returned.
                    cancelled = true;
                    waiter.cancel();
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
        if (waiter.connection != null) {
            return waiter.connection;
        }
        if (waiter.error == AsyncAccept.ERROR_OPERATION_ABORTED && !isClosed()) {
            throw new SocketTimeoutException("Accept timed out");
        }
        throw failure(waiter.error);
    }

    /** The accept of a parked virtual thread. */
    private static final class Parked extends AsyncAccept.Operation {
        private final Thread thread;
        Pipe connection;
        int error;
        volatile boolean done;

        Parked(Thread thread) {
            this.thread = thread;
        }

        @Override
        protected void finished(Pipe connection, int error) {
            this.connection = connection;
            this.error = error;
            done = true;
            LockSupport.unpark(thread);
        }
    }

    /** The exception of an accept that ended with the Win32 error {@code error}. */
    private IOException failure(int error) {
        if (error == AsyncAccept.ERROR_OPERATION_ABORTED && isClosed()) {
            return new AsynchronousCloseException();
        }
        return closedOr(new IOException("ConnectNamedPipe failed <" + error + ">"));
    }

    private static void closeQuietly(Pipe connection) {
        try {
            connection.close();
        } catch (IOException e) {
            // The connection is dropped either way.
        }
    }

    private IOException closedOr(IOException e) {
        if (isClosed()) {
            AsynchronousCloseException closed = new AsynchronousCloseException();
            closed.initCause(e);
            return closed;
        }
        return e;
    }

    private static long saturatedNanos(Duration duration) {
        try {
            return duration.toNanos();
        } catch (ArithmeticException e) {
            return Long.MAX_VALUE;
        }
    }
}
