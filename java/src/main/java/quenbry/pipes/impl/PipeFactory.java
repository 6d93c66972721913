package quenbry.pipes.impl;

import java.io.IOException;
import java.io.InterruptedIOException;
import java.net.SocketTimeoutException;
import java.time.Duration;
import java.util.Locale;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.ReentrantLock;
import quenbry.pipes.NoSuchPipeException;
import quenbry.pipes.PipeBusyException;
import quenbry.pipes.PipeNameInUseException;
import quenbry.pipes.WrongPipeModeException;

/**
 * Creates pipes and pipe servers by their full path (for example {@code \\.\pipe\name}); nothing
 * is added to the name here, and a name holding NUL is refused before it reaches the system,
 * which would read it only up to the NUL.
 */
public final class PipeFactory {
    static {
        NativeLibrary.loadFromInitializer();
    }

    private PipeFactory() {}

    static native long doCreateMessagePipe(String name) throws IOException;

    // The two integers are accepted for compatibility and not used.
    static native long doCreateStreamPipe(String name, int unused1, int unused2)
            throws IOException;

    static native long doCreateMessageServer(String name, int sendBufferSize, int recvBufferSize)
            throws IOException;

    static native long doCreateStreamServer(String name, int sendBufferSize, int recvBufferSize)
            throws IOException;

    /**
     * Waits up to {@code milliseconds} (at least 1) until an instance of the pipe may take a
     * client; returns 0 then, else the system's error code: {@link #ERROR_SEM_TIMEOUT} when the
     * time is up, 2 when nobody serves the name. Takes no instance.
     */
    static native int doWaitForInstance(String name, int milliseconds);

    /** How a client end is opened by its path and mode; returns the new handle. */
    @FunctionalInterface
    public interface Opener {
        long open(String path, boolean message) throws IOException;
    }

    private static final Opener DEFAULT_OPENER = PipeFactory::create;

    // The wait for an instance ended at its limit, none having been made ready.
    static final int ERROR_SEM_TIMEOUT = 121;
    // How long a waiting open stays inside one wait of the system: a virtual thread holds its
    // carrier meanwhile, as in an open, and a platform thread sees an interrupt between waits.
    private static final int VIRTUAL_WAIT_MILLIS = 1;
    private static final int PLATFORM_WAIT_MILLIS = 10;
    // The pause between two attempts of a waiting open that the system cannot wake (nobody
    // serves the name yet, or it answered at once twice and the open still failed) grows from
    // the first to the last.
    private static final long FIRST_PAUSE_NANOS = TimeUnit.MICROSECONDS.toNanos(500);
    private static final long LAST_PAUSE_NANOS = TimeUnit.MILLISECONDS.toNanos(20);
    // The queue of this process's waiting opens for each name, lower case as the system compares.
    private static final ConcurrentHashMap<String, ReentrantLock> TURNS =
            new ConcurrentHashMap<>();

    /**
     * Opens the client end of an existing pipe, once.
     *
     * @param message message mode (each read returns one message) or byte-stream mode
     * @throws NoSuchPipeException at once when nobody serves the name
     * @throws PipeBusyException at once when its instances are all busy
     * @throws WrongPipeModeException for a message open of a byte-stream pipe
     */
    public static Pipe open(String path, boolean message) throws IOException {
        return open(path, message, DEFAULT_OPENER);
    }

    /** {@link #open(String, boolean)} through {@code opener}. */
    public static Pipe open(String path, boolean message, Opener opener) throws IOException {
        NativeLibrary.load();
        checkName(path);
        // An open does not wait for a server (every instance busy fails at once), so a virtual
        // thread makes it on its carrier, with no thread of the library's: a crowd that retries
        // costs no thread per attempt. The waiting open below pauses between attempts by parking.
        return Pipe.wrap(opener.open(path, message));
    }

    /**
     * Opens the client end of a pipe, waiting while nobody serves the name yet or while every
     * instance is busy, until {@code timeout} has passed; {@link Duration#ZERO} waits without
     * limit. Other failures throw at once. While instances exist and all are busy it waits in
     * the system for the next one to be made ready (WaitNamedPipe) and tries at once then; while
     * nobody serves the name it tries again with a growing pause.
     *
     * <p>The waiters of one process for one name take turns: one of them tries and waits while
     * the others queue behind it, so a crowd of waiting clients costs the system one attempt at
     * a time, and each instance that frees goes to the next in the queue.
     *
     * @throws SocketTimeoutException when the time is up, with the last failure as its cause
     * @throws InterruptedIOException when the thread is interrupted while it waits; the
     *     interrupt status stays set
     */
    public static Pipe open(String path, boolean message, Duration timeout) throws IOException {
        return open(path, message, timeout, DEFAULT_OPENER);
    }

    /** {@link #open(String, boolean, Duration)} through {@code opener}. */
    public static Pipe open(String path, boolean message, Duration timeout, Opener opener)
            throws IOException {
        if (timeout.isNegative()) {
            throw new IllegalArgumentException("timeout < 0");
        }
        NativeLibrary.load();
        checkName(path);
        long limit = saturatedNanos(timeout);
        long start = System.nanoTime();
        String key = path.toLowerCase(Locale.ROOT);
        ReentrantLock turn = TURNS.computeIfAbsent(key, k -> new ReentrantLock(true));
        IOException last = null;
        try {
            if (timeout.isZero()) {
                turn.lockInterruptibly();
            } else if (!turn.tryLock(limit - (System.nanoTime() - start), TimeUnit.NANOSECONDS)) {
                throw timedOut(path, timeout, null);
            }
            try {
                long pause = FIRST_PAUSE_NANOS;
                boolean answeredAtOnce = false;
                while (true) {
                    try {
                        return open(path, message, opener);
                    } catch (NoSuchPipeException | PipeBusyException e) {
                        last = e;
                    }
                    boolean paced = answeredAtOnce;
                    answeredAtOnce = false;
                    while (!paced) {
                        long left = remaining(limit, start, timeout, path, last);
                        if (Thread.interrupted()) {
                            throw new InterruptedException();
                        }
                        int wait = Blocking.offload() ? VIRTUAL_WAIT_MILLIS : PLATFORM_WAIT_MILLIS;
                        if (!timeout.isZero()) {
                            wait = (int) Math.min(wait, TimeUnit.NANOSECONDS.toMillis(left) + 1);
                        }
                        long before = System.nanoTime();
                        int answer = doWaitForInstance(path, wait);
                        if (answer == 0) {
                            // A wait that did not sleep may answer so again while the open
                            // fails (the system could not tell the instances taken): then
                            // the next round pauses instead of spinning.
                            answeredAtOnce =
                                    System.nanoTime() - before < TimeUnit.MILLISECONDS.toNanos(1);
                            break;
                        }
                        paced = answer != ERROR_SEM_TIMEOUT;
                        if (!paced && Blocking.offload()) {
                            Thread.yield();
                        }
                    }
                    if (paced) {
                        long left = remaining(limit, start, timeout, path, last);
                        TimeUnit.NANOSECONDS.sleep(
                                timeout.isZero() ? pause : Math.min(pause, left));
                        pause = Math.min(2 * pause, LAST_PAUSE_NANOS);
                    } else {
                        pause = FIRST_PAUSE_NANOS;
                    }
                }
            } finally {
                turn.unlock();
            }
        } catch (InterruptedException interrupted) {
            Thread.currentThread().interrupt();
            InterruptedIOException stopped =
                    new InterruptedIOException("Interrupted while waiting for " + path);
            stopped.initCause(last);
            throw stopped;
        } finally {
            // The last waiter takes the name's queue away; one that arrives in between makes a
            // new one, at worst trying beside a waiter that still holds the old.
            TURNS.computeIfPresent(
                    key, (k, lock) -> lock.isLocked() || lock.hasQueuedThreads() ? lock : null);
        }
    }

    /** The time left of a waiting open's limit; throws once it has passed. */
    private static long remaining(
            long limit, long start, Duration timeout, String path, IOException last)
            throws SocketTimeoutException {
        long left = limit - (System.nanoTime() - start);
        if (!timeout.isZero() && left <= 0) {
            throw timedOut(path, timeout, last);
        }
        return left;
    }

    private static SocketTimeoutException timedOut(
            String path, Duration timeout, IOException last) {
        SocketTimeoutException e =
                new SocketTimeoutException(
                        "No instance of " + path + " became free within " + timeout.toMillis()
                                + " ms");
        e.initCause(last);
        return e;
    }

    /** Opens the client end of an existing message pipe, once; each read returns one message. */
    public static Pipe openMessagePipe(String path) throws IOException {
        return open(path, true);
    }

    /** Opens the client end of an existing byte-stream pipe, once. */
    public static Pipe openStreamPipe(String path) throws IOException {
        return open(path, false);
    }

    private static long saturatedNanos(Duration duration) {
        try {
            return duration.toNanos();
        } catch (ArithmeticException e) {
            return Long.MAX_VALUE;
        }
    }

    private static long create(String path, boolean message) throws IOException {
        return message ? doCreateMessagePipe(path) : doCreateStreamPipe(path, 0, 0);
    }

    static void checkName(String path) {
        if (path != null && path.indexOf('\0') >= 0) {
            throw new IllegalArgumentException("pipe name contains NUL");
        }
    }

    /**
     * Creates a message-mode server.
     *
     * @throws PipeNameInUseException if another server already listens on the name
     */
    public static PipeServer createMessageServer(String path, int sendBufferSize, int recvBufferSize)
            throws IOException {
        NativeLibrary.load();
        checkName(path);
        return PipeServer.wrap(doCreateMessageServer(path, sendBufferSize, recvBufferSize));
    }

    /**
     * Creates a byte-stream server; both sizes must be at least 0.
     *
     * @throws PipeNameInUseException if a message server holds the name
     */
    public static PipeServer createStreamServer(String path, int sendBufferSize, int recvBufferSize)
            throws IOException {
        NativeLibrary.load();
        checkName(path);
        return PipeServer.wrap(doCreateStreamServer(path, sendBufferSize, recvBufferSize));
    }
}
