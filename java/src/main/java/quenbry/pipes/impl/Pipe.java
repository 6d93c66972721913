package quenbry.pipes.impl;

import java.io.IOException;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousCloseException;
import java.util.Arrays;
import java.util.Objects;
import java.util.concurrent.locks.ReentrantLock;
import quenbry.pipes.MessageTooLongException;

/**
 * Peer of a native named pipe: the client end of a pipe, or a connection that a server accepted.
 *
 * <p>The natives take the handle as their first argument and report native failures as Java
 * exceptions: {@link SocketTimeoutException} for a timeout and {@link IOException} for the rest
 * in the data methods, {@link RuntimeException} in the timeout methods, {@link IOException}
 * elsewhere. The read natives return -1 at end of stream and 0 for an empty message; for a
 * message longer than the read they store its first part and throw {@link MoreDataException}.
 * The instance methods add the handle guard of {@link PipeBase}, argument checks, partial
 * messages, and the parking of a virtual thread's blocking calls ({@link Blocking}).
 *
 * <p>Thread-safety: reads are serialised among themselves and so are writes, so one read and
 * one write may be in flight at the same time; {@link #close()} may be called from any thread and
 * wakes a blocked read or write, which then fails with {@link AsynchronousCloseException}. A
 * timeout closes the pipe for both directions.
 */
public final class Pipe extends PipeBase {
    // The first array of readMessage: what a transfer takes without a native heap block.
    private static final int FIRST_PART = 8192;
    // The largest array the virtual machines allocate.
    private static final int MAX_ARRAY = Integer.MAX_VALUE - 8;

    private final ReentrantLock readLock = new ReentrantLock();
    private final ReentrantLock writeLock = new ReentrantLock();
    // Written and read under the read lock by the reading thread; volatile so that another
    // thread that asks after the read sees it.
    private volatile boolean messageComplete = true;
    // Set once the handle is tied to the completion engine, on which virtual threads transfer.
    volatile boolean attachedToEngine;
    // The virtual threads parked in a read and in a write on the engine, which close wakes.
    volatile Thread parkedReader;
    volatile Thread parkedWriter;
    // A virtual thread's write that the system took inside its call and whose outcome has not
    // come yet; the next such write waits for it, so that one write at a time is the engine's.
    // Under the write lock.
    AsyncPipe.Operation unfinishedWrite;

    Pipe(long handle) {
        super(handle, "Pipe closed");
    }

    /**
     * The peer of a new handle, which it then owns; should making the peer fail (the memory for
     * it or for its registration with the cleaner), the handle is released instead of leaked.
     */
    static Pipe wrap(long handle) {
        try {
            return new Pipe(handle);
        } catch (Throwable e) {
            release(handle);
            throw e;
        }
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

    /** The bytes a read could take now without waiting; beside the natives above. */
    static native int doAvailable(long handle) throws IOException;

    @Override
    void closeHandle(long handle) throws IOException {
        try {
            doClose(handle);
        } finally {
            java.util.concurrent.locks.LockSupport.unpark(parkedReader);
            java.util.concurrent.locks.LockSupport.unpark(parkedWriter);
        }
    }

    @Override
    String nameOf(long handle) throws IOException {
        return getName(handle);
    }

    /**
     * The bytes that reads could take now without waiting: those of a stream, or of the messages
     * that have arrived (the rest of a message whose first part a read took included); 0 once
     * the peer has closed and every byte is read, and 0 while another thread's read waits, which
     * takes what arrives first. Takes no read lock, so it never waits for a read.
     */
    public int available() throws IOException {
        long handle = enter();
        try {
            return doAvailable(handle);
        } finally {
            leave();
        }
    }

    /**
     * True unless the last read took only the first part of a message, whose rest the next read
     * returns. Stream reads always leave it true.
     */
    public boolean isMessageComplete() {
        return messageComplete;
    }

    /**
     * Reads up to {@code length} bytes into {@code array} at {@code offset}: in message mode the
     * next message, or as much of it as fits (then {@link #isMessageComplete()} is false and the
     * next read continues the message).
     *
     * @return the count read; 0 for an empty message or when {@code length} is 0; -1 at end of
     *     stream
     */
    public int read(byte[] array, int offset, int length) throws IOException {
        Objects.requireNonNull(array, "array");
        Objects.checkFromIndexSize(offset, length, array.length);
        if (length == 0) {
            return 0;
        }
        readLock.lock();
        try {
            long handle = enter();
            try {
                int count = Blocking.read(this, handle, array, offset, length);
                return delivered(count);
            } catch (MoreDataException e) {
                messageComplete = false;
                return length;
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
     * (absolute; the buffer's position and limit are not used or changed), as {@link
     * #read(byte[], int, int)} does.
     *
     * @return the count read; 0 for an empty message or when {@code length} is 0; -1 at end of
     *     stream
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
                int count = Blocking.read(this, handle, direct, offset, length);
                return delivered(count);
            } catch (MoreDataException e) {
                messageComplete = false;
                return length;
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
     * Reads one whole message, or the rest of one whose first part an earlier read took, into a
     * new array of its length, as {@link #readMessage(int)} does with the largest array as the
     * limit.
     *
     * @return the message, empty for an empty message; null at end of stream
     * @throws MessageTooLongException for a message beyond the largest array
     */
    public byte[] readMessage() throws IOException {
        return readMessage(MAX_ARRAY);
    }

    /**
     * Reads one whole message of at most {@code maxLength} bytes, or the rest of one whose first
     * part an earlier read took, into a new array of its length. Parts are read into an array
     * that grows up to the limit while the read lock is held, so no other read can take a piece
     * of the message. A longer message is refused: its rest is read and dropped in pieces of a
     * fixed size, so that memory stays within the limit and the next read starts with the next
     * message.
     *
     * @return the message, empty for an empty message; null at end of stream
     * @throws MessageTooLongException for a message longer than {@code maxLength}, after its
     *     rest has been skipped
     * @throws IllegalArgumentException if {@code maxLength} is negative
     */
    public byte[] readMessage(int maxLength) throws IOException {
        if (maxLength < 0) {
            throw new IllegalArgumentException("maxLength < 0");
        }
        int limit = Math.min(maxLength, MAX_ARRAY);
        readLock.lock();
        try {
            if (limit == 0) {
                // A read needs room to take a message: one byte tells an empty one from others.
                byte[] probe = new byte[1];
                int count = read(probe, 0, 1);
                if (count <= 0) {
                    return count < 0 ? null : new byte[0];
                }
                throw new MessageTooLongException(count + skipRest(), maxLength);
            }
            byte[] message = new byte[Math.min(FIRST_PART, limit)];
            int size = 0;
            while (true) {
                int count = read(message, size, message.length - size);
                if (count < 0) {
                    if (size == 0) {
                        return null;
                    }
                    throw new java.io.EOFException("The pipe ended inside a message");
                }
                size += count;
                if (messageComplete) {
                    return Arrays.copyOf(message, size);
                }
                if (message.length == limit) {
                    throw new MessageTooLongException(size + skipRest(), maxLength);
                }
                message = Arrays.copyOf(message, (int) Math.min(2L * message.length, limit));
            }
        } finally {
            readLock.unlock();
        }
    }

    /**
     * Reads and drops the rest of the current message; returns its length. Runs under the read
     * lock.
     */
    private long skipRest() throws IOException {
        byte[] scratch = new byte[FIRST_PART];
        long skipped = 0;
        while (!messageComplete) {
            int count = read(scratch, 0, scratch.length);
            if (count < 0) {
                throw new java.io.EOFException("The pipe ended inside a message");
            }
            skipped += count;
        }
        return skipped;
    }

    /**
     * Makes one write of {@code length} bytes of {@code array} from {@code offset}: one message
     * on a message pipe, an empty one for a length of 0. The pipe takes all of it or the write
     * fails; it is never split into two messages.
     */
    public void write(byte[] array, int offset, int length) throws IOException {
        Objects.requireNonNull(array, "array");
        Objects.checkFromIndexSize(offset, length, array.length);
        writeLock.lock();
        try {
            long handle = enter();
            try {
                Blocking.write(this, handle, array, offset, length);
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
     * offset} (absolute; position and limit are not used or changed): one message on a message
     * pipe, an empty one for a length of 0.
     *
     * @return the count the pipe took
     */
    public int write(ByteBuffer direct, int offset, int length) throws IOException {
        checkDirect(direct, offset, length);
        writeLock.lock();
        try {
            long handle = enter();
            try {
                return Blocking.write(this, handle, direct, offset, length);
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

    /**
     * The count of a read that took a whole message or a stream's bytes; at end of stream -1.
     * A read that ended with nothing because of a concurrent {@code close} is reported as such.
     */
    private int delivered(int count) throws AsynchronousCloseException {
        messageComplete = true;
        if (count <= 0 && isClosed()) {
            throw new AsynchronousCloseException();
        }
        return count;
    }

    private static void checkDirect(ByteBuffer buffer, int offset, int length) {
        Objects.requireNonNull(buffer, "buffer");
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
