package quenbry.pipes.impl;

import java.io.IOException;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousCloseException;
import java.util.Objects;
import java.util.concurrent.locks.ReentrantLock;

/**
 * Peer of a native named pipe: the client end of a pipe, or a connection that a server accepted.
 *
 * <p>The natives take the handle as their first argument and report native failures as Java
 * exceptions: {@link SocketTimeoutException} for a timeout and {@link IOException} for the rest
 * in the data methods, {@link RuntimeException} in the timeout methods, {@link IOException}
 * elsewhere. The instance methods add the handle guard of {@link PipeBase} and argument checks.
 *
 * <p>Thread-safety: reads are serialised among themselves and so are writes, so one read and
 * one write may be in flight at the same time; {@link #close()} may be called from any thread and
 * wakes a blocked read or write, which then fails with {@link AsynchronousCloseException}. A
 * timeout closes the pipe for both directions.
 */
public final class Pipe extends PipeBase {
    private final ReentrantLock readLock = new ReentrantLock();
    private final ReentrantLock writeLock = new ReentrantLock();

    Pipe(long handle) {
        super(handle, "Pipe closed");
    }

    static native String getName(long handle) throws IOException;

    static native int doRead(long handle, ByteBuffer buffer, int offset, int length)
            throws IOException;

    static native int doWrite(long handle, ByteBuffer buffer, int offset, int length)
            throws IOException;

    static native int doReadB(long handle, byte[] array, int offset, int length)
            throws IOException;

    static native void doWriteB(long handle, byte[] array, int offset, int length)
            throws IOException;

    static native int doGetTimeout(long handle);

    static native void doSetTimeout(long handle, int milliseconds);

    static native void doFlush(long handle) throws IOException;

    static native void doClose(long handle) throws IOException;

    @Override
    void closeHandle(long handle) throws IOException {
        doClose(handle);
    }

    @Override
    String nameOf(long handle) throws IOException {
        return getName(handle);
    }

    /**
     * Reads up to {@code length} bytes into {@code array} at {@code offset}.
     *
     * @return the count read, 0 only when {@code length} is 0, or -1 at end of stream
     */
    public int read(byte[] array, int offset, int length) throws IOException {
        Objects.checkFromIndexSize(offset, length, array.length);
        if (length == 0) {
            return 0;
        }
        readLock.lock();
        try {
            long handle = enter();
            try {
                int count = doReadB(handle, array, offset, length);
                return count > 0 ? count : endOfStream();
            } catch (IOException e) {
                throw failed(e);
            } finally {
                leave();
            }
        } finally {
            readLock.unlock();
        }
    }

    /**
     * Reads up to {@code length} bytes into the direct buffer's memory at {@code offset}
     * (absolute; the buffer's position and limit are not used or changed).
     *
     * @return the count read, 0 only when {@code length} is 0, or -1 at end of stream
     */
    public int read(ByteBuffer direct, int offset, int length) throws IOException {
        checkDirect(direct, offset, length);
        if (direct.isReadOnly()) {
            throw new java.nio.ReadOnlyBufferException();
        }
        if (length == 0) {
            return 0;
        }
        readLock.lock();
        try {
            long handle = enter();
            try {
                int count = doRead(handle, direct, offset, length);
                return count > 0 ? count : endOfStream();
            } catch (IOException e) {
                throw failed(e);
            } finally {
                leave();
            }
        } finally {
            readLock.unlock();
        }
    }

    /** Writes all {@code length} bytes of {@code array} from {@code offset}. */
    public void write(byte[] array, int offset, int length) throws IOException {
        Objects.checkFromIndexSize(offset, length, array.length);
        writeLock.lock();
        try {
            long handle = enter();
            try {
                doWriteB(handle, array, offset, length);
            } catch (IOException e) {
                throw failed(e);
            } finally {
                leave();
            }
        } finally {
            writeLock.unlock();
        }
    }

    /**
     * Makes one write of up to {@code length} bytes from the direct buffer's memory at {@code
     * offset} (absolute; position and limit are not used or changed).
     *
     * @return the count the pipe took; 0 when {@code length} is 0, which writes nothing
     */
    public int write(ByteBuffer direct, int offset, int length) throws IOException {
        checkDirect(direct, offset, length);
        if (length == 0) {
            // An empty write would be an empty message, which its reader takes for the end of
            // the stream; the array write sends nothing for 0 bytes either.
            return 0;
        }
        writeLock.lock();
        try {
            long handle = enter();
            try {
                return doWrite(handle, direct, offset, length);
            } catch (IOException e) {
                throw failed(e);
            } finally {
                leave();
            }
        } finally {
            writeLock.unlock();
        }
    }

    /** The timeout of each read and write in milliseconds; 0 means no limit. */
    public int getTimeout() throws IOException {
        long handle = enter();
        try {
            return doGetTimeout(handle);
        } finally {
            leave();
        }
    }

    /**
     * Sets the timeout of each later read and write in milliseconds; 0 means no limit. It is
     * kept in seconds natively, so it reads back truncated to whole milliseconds of that value
     * (1001 reads back as 1000).
     *
     * @throws IllegalArgumentException if {@code milliseconds} is negative
     */
    public void setTimeout(int milliseconds) throws IOException {
        if (milliseconds < 0) {
            throw new IllegalArgumentException("timeout < 0");
        }
        long handle = enter();
        try {
            doSetTimeout(handle, milliseconds);
        } finally {
            leave();
        }
    }

    /** Pushes buffered output to the peer; the pipe buffers nothing, so this only checks. */
    public void flush() throws IOException {
        long handle = enter();
        try {
            doFlush(handle);
        } finally {
            leave();
        }
    }

    /** End of stream, unless it was a concurrent {@code close} that ended the read. */
    private int endOfStream() throws AsynchronousCloseException {
        if (isClosed()) {
            throw new AsynchronousCloseException();
        }
        return -1;
    }

    private static void checkDirect(ByteBuffer buffer, int offset, int length) {
        if (!buffer.isDirect()) {
            throw new IllegalArgumentException("Direct ByteBuffer required");
        }
        Objects.checkFromIndexSize(offset, length, buffer.capacity());
    }

    /**
     * A failure during a transfer: a timeout has closed the native pipe, so the peer is closed
     * too; a failure caused by a concurrent {@code close} is reported as such.
     */
    private IOException failed(IOException e) {
        if (e instanceof SocketTimeoutException) {
            try {
                close();
            } catch (IOException suppressed) {
                e.addSuppressed(suppressed);
            }
            return e;
        }
        if (isClosed()) {
            AsynchronousCloseException closed = new AsynchronousCloseException();
            closed.initCause(e);
            return closed;
        }
        return e;
    }
}
