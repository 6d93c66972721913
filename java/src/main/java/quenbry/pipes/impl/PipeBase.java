package quenbry.pipes.impl;

import java.io.IOException;
import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.nio.channels.ClosedChannelException;
import quenbry.pipes.PipeClosedException;

/**
 * The native handle behind a pipe or a pipe server, and the rules that keep it safe to use from
 * several threads.
 *
 * <p>A handle owns one reference to a native object; {@link #release(long)} gives it back. Every
 * native call on the handle runs between {@link #enter()} and {@link #leave()}, which count the
 * calls in flight. {@link #close()} closes as the JDK's channels do: it marks the object closed
 * (new calls fail with a {@link PipeClosedException}, a {@link ClosedChannelException} whose
 * message names the object) and
 * closes the native object, which marks itself closing and wakes the calls blocked in it; the
 * native object closes its system handle when the last of those calls has left it, and the
 * handle here is released by whichever thread leaves the last call in flight: never while
 * another thread is still inside a native call on it, and exactly once.
 * An object that becomes unreachable without being closed is released through a {@link
 * Cleaner}.
 *
 * <p>Thread-safety: {@code close} may be called from any thread, any number of times.
 */
public abstract class PipeBase implements AutoCloseable {
    static {
        NativeLibrary.loadFromInitializer();
    }

    private static final Cleaner CLEANER = Cleaner.create();

    private final Guard guard;
    private final Cleaner.Cleanable cleanable;

    PipeBase(long handle, String closedMessage) {
        guard = new Guard(handle, closedMessage);
        cleanable = CLEANER.register(this, guard);
    }

    /** Drops the native reference that {@code handle} owns; a zero handle does nothing. */
    static native void release(long handle);

    /**
     * Closes the native object behind {@code handle}: it marks itself closing, wakes the calls
     * blocked in it and closes its system handle once none is left inside; the handle here stays
     * valid.
     */
    abstract void closeHandle(long handle) throws IOException;

    /** The native object's pipe path. */
    abstract String nameOf(long handle) throws IOException;

    /**
     * The full pipe path: the one a pipe end was opened or created with, or the one a server
     * listens on.
     */
    public final String name() throws IOException {
        long handle = enter();
        try {
            return nameOf(handle);
        } finally {
            leave();
        }
    }

    /**
     * Begins a native call: returns the handle, which stays valid until the matching {@link
     * #leave()}.
     *
     * @throws ClosedChannelException if the object has been closed
     */
    final long enter() throws IOException {
        return guard.enter();
    }

    /** Ends a native call begun by {@link #enter()}. */
    final void leave() {
        guard.leave();
        // Keeps the peer reachable until its call has left, so that the Cleaner cannot run in
        // the middle of a call even when the caller holds no other reference.
        Reference.reachabilityFence(this);
    }

    /** True once {@link #close()} has begun (or the object was closed after a failure). */
    public final boolean isClosed() {
        return guard.isClosed();
    }

    /** True once the handle has been released; for tests of the release rules. */
    final boolean isReleased() {
        return guard.isReleased();
    }

    /**
     * The calls that have begun on the native object and not yet left it; for tests that close
     * under a call and must know it has begun.
     */
    public final int callsInFlight() {
        return guard.callsInFlight();
    }

    /**
     * Closes the native object, waking any thread blocked in a call on it, and arranges for the
     * handle to be released once no call is in flight. Later calls fail with an {@link
     * IOException}; closing again does nothing.
     */
    @Override
    public final void close() throws IOException {
        long handle = guard.beginClose();
        if (handle == 0) {
            return;
        }
        try {
            closeHandle(handle);
        } finally {
            guard.leave();
            cleanable.clean();
        }
    }

    /**
     * The shared state of a handle, kept apart from the peer object so that the {@link Cleaner}
     * can release the handle after the peer has become unreachable.
     */
    private static final class Guard implements Runnable {
        private final String closedMessage;
        private long handle;
        private int inFlight;
        private boolean closed;

        Guard(long handle, String closedMessage) {
            this.handle = handle;
            this.closedMessage = closedMessage;
        }

        synchronized long enter() throws ClosedChannelException {
            if (closed) {
                throw new PipeClosedException(closedMessage);
            }
            inFlight++;
            return handle;
        }

        void leave() {
            long toRelease = 0;
            synchronized (this) {
                if (--inFlight == 0 && closed) {
                    toRelease = handle;
                    handle = 0;
                }
            }
            if (toRelease != 0) {
                release(toRelease);
            }
        }

        synchronized boolean isClosed() {
            return closed;
        }

        synchronized boolean isReleased() {
            return handle == 0;
        }

        synchronized int callsInFlight() {
            return inFlight;
        }

        /** Marks the object closed; returns the handle, counted as a call in flight, or 0. */
        synchronized long beginClose() {
            if (closed) {
                return 0;
            }
            closed = true;
            inFlight++;
            return handle;
        }

        /** The Cleaner's action, also run by {@code close}: releases unless calls are in flight. */
        @Override
        public void run() {
            long toRelease = 0;
            synchronized (this) {
                closed = true;
                if (inFlight == 0) {
                    toRelease = handle;
                    handle = 0;
                }
            }
            if (toRelease != 0) {
                release(toRelease);
            }
        }
    }
}
