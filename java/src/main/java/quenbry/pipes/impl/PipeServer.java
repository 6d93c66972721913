package quenbry.pipes.impl;

import java.io.IOException;
import java.io.InterruptedIOException;
import java.net.SocketTimeoutException;
import java.nio.channels.AsynchronousCloseException;
import java.time.Duration;
import java.util.concurrent.TimeUnit;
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
                return Pipe.wrap(call(() -> doAccept(handle)));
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
                long millis =
                        leftNanos >= Long.MAX_VALUE - 999_999
                                ? Long.MAX_VALUE
                                : (leftNanos + 999_999) / 1_000_000;
                return Pipe.wrap(call(() -> doAcceptWithin(handle, millis)));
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

    private static long call(NativeCall<Long> call) throws IOException {
        return Blocking.offload() ? Blocking.run(call) : call.call();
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
