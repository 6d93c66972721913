package quenbry.pipes.impl;

import java.io.IOException;

/**
 * Accepts of a {@link PipeServer} that wait without a thread. The call that starts one returns
 * at once, and the accept's outcome comes exactly once, on one of the library's completion
 * engine's service threads, to its {@link Operation#finished(Pipe, int)}: with the new
 * connection when a client came (also one that was there already), or with an error when the
 * server was closed, the accept cancelled, or the server left without a listening instance.
 *
 * <p>The first asynchronous accept ties the server's listening instances to the engine; the
 * blocking {@link PipeServer#accept()} keeps working beside it. Waiting accepts get the clients
 * in the order both came. A client whose accept was cancelled first stays for the next accept.
 *
 * <p>The server counts each accept as a call in flight from its start to its outcome, so its
 * handle is not released before; closing the server ends every accept waiting on it with
 * {@link #ERROR_OPERATION_ABORTED}.
 */
public final class AsyncAccept {
    static {
        NativeLibrary.loadFromInitializer();
    }

    /** The accept was cancelled, or the server closed under it. */
    public static final int ERROR_OPERATION_ABORTED = 995;
    /** No memory for the new connection's peer; the connection was released. */
    public static final int ERROR_NOT_ENOUGH_MEMORY = 8;

    private AsyncAccept() {}

    static native long doStart(long handle, Operation operation) throws IOException;

    static native boolean doCancel(long handle, long record) throws IOException;

    /**
     * One accept through the engine. An object serves one accept at a time and may be started
     * again once its outcome has come.
     */
    public abstract static class Operation {
        private PipeServer server;
        private long handle;
        private long record;
        private boolean pending;

        /**
         * The accept's outcome, once, on a service thread of the engine (on the starting thread
         * instead only when the engine has no memory to report it otherwise). It must not
         * block: other pipes' operations wait for the thread. Whatever it throws is lost.
         *
         * @param connection the new connection, which the callee then owns, or null
         * @param error 0 with a connection; else {@link #ERROR_OPERATION_ABORTED} or the Win32
         *     error that left the server without a listening instance
         */
        protected abstract void finished(Pipe connection, int error);

        /**
         * Ends the accept early: it then finishes with {@link #ERROR_OPERATION_ABORTED}.
         *
         * @return false if the accept is not waiting (not started, or its client or outcome has
         *     come), and its outcome stays as it is
         */
        public final boolean cancel() {
            synchronized (this) {
                if (!pending) {
                    return false;
                }
                try {
                    // The record lives while the outcome has not begun, which this lock holds off.
                    return doCancel(handle, record);
                } catch (IOException e) {
                    return false;
                }
            }
        }

        /** Called by the native accept when its outcome has come; see {@link #finished}. */
        final void completed(int error, long connection) {
            PipeServer was;
            synchronized (this) {
                pending = false;
                was = server;
                server = null;
            }
            Pipe pipe = null;
            if (connection != 0) {
                try {
                    pipe = Pipe.wrap(connection);
                } catch (Throwable e) {
                    // wrap has released the handle.
                    error = ERROR_NOT_ENOUGH_MEMORY;
                }
            }
            if (was != null) {
                was.leave();
            }
            finished(pipe, error);
        }

        void start(PipeServer server) throws IOException {
            long handle = server.enter();
            synchronized (this) {
                if (pending) {
                    server.leave();
                    throw new IllegalStateException("accept in flight");
                }
                this.server = server;
                this.handle = handle;
                pending = true;
                try {
                    record = doStart(handle, this);
                } catch (IOException | RuntimeException | Error e) {
                    // Nothing was started, so no outcome will come.
                    pending = false;
                    this.server = null;
                    server.leave();
                    throw e;
                }
            }
        }
    }

    /**
     * Starts an accept on {@code server}.
     *
     * @throws IOException if the server is closed or no instance can listen; then no outcome
     *     comes
     * @throws IllegalStateException if the operation is in flight
     */
    public static void accept(PipeServer server, Operation operation) throws IOException {
        operation.start(server);
    }
}
