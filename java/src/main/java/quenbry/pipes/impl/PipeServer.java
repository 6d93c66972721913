package quenbry.pipes.impl;

import java.io.IOException;
import java.nio.channels.AsynchronousCloseException;

/**
 * Peer of a native pipe server, which listens on one pipe name and hands out one connection per
 * {@link #accept()}.
 *
 * <p>Thread-safety: any number of threads may call {@code accept}; the native server serialises
 * them, so they are served one after another. {@link #close()} may be called from any thread and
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
            long accepted =
                    Blocking.offload() ? Blocking.run(() -> doAccept(handle)) : doAccept(handle);
            return Pipe.wrap(accepted);
        } catch (IOException e) {
            if (isClosed()) {
                AsynchronousCloseException closed = new AsynchronousCloseException();
                closed.initCause(e);
                throw closed;
            }
            throw e;
        } finally {
            leave();
        }
    }
}
