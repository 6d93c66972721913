package quenbry.pipes;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import java.nio.channels.ByteChannel;
import java.time.Duration;
import java.util.Locale;
import java.util.Objects;
import quenbry.pipes.impl.Pipe;
import quenbry.pipes.impl.PipeFactory;

/**
 * One end of a named pipe: the client end opened with {@link #open}, or a connection returned
 * by {@link NamedPipeServer#accept()}.
 *
 * <p>Reads return -1 at end of stream, when the peer has closed its end. Writes of byte arrays
 * and of buffers write everything before they return. In {@link PipeMode#MESSAGE} mode each
 * write call sends one message and each read call receives one. Direct buffers are read into and
 * written from without copying; heap buffers go through their array.
 *
 * <p>Each read and write waits at most the {@linkplain #setTimeout(int) timeout}; when it runs
 * out the call throws {@link SocketTimeoutException} "Pipe operation timed out" and the pipe is
 * closed in both directions.
 *
 * <p>Thread-safety: one reader and one writer at a time. Reads are serialised among themselves,
 * and so are writes, so a reading thread and a writing thread may work on the same pipe at once.
 * {@link #close()} may be called from any thread: it wakes a blocked read or write, which then
 * throws {@link java.nio.channels.AsynchronousCloseException}. Any use after {@code close} throws
 * {@link java.nio.channels.ClosedChannelException} "Pipe closed". A pipe that becomes
 * unreachable without being closed is closed and released by a {@link java.lang.ref.Cleaner}.
 */
public final class NamedPipe implements ByteChannel {
    /** The prefix of every local pipe path. */
    public static final String PREFIX = "\\\\.\\pipe\\";

    // Stream transfers from and into a byte array go to the native side in pieces of at most
    // this size, so that a large array is not copied through one equally large native block.
    private static final int STREAM_CHUNK = 1 << 16;

    private final Pipe peer;
    private final PipeMode mode;

    NamedPipe(Pipe peer, PipeMode mode) {
        this.peer = peer;
        this.mode = mode;
    }

    /**
     * Opens the client end of an existing pipe. Fails at once, without waiting, when no server
     * listens on the name or when its listening instance is taken.
     *
     * @param name a short name ({@code demo}) or the full path ({@code \\.\pipe\demo})
     */
    public static NamedPipe open(String name, PipeMode mode) throws IOException {
        String path = path(name);
        Objects.requireNonNull(mode, "mode");
        Pipe peer =
                mode == PipeMode.MESSAGE
                        ? PipeFactory.openMessagePipe(path)
                        : PipeFactory.openStreamPipe(path);
        return new NamedPipe(peer, mode);
    }

    /**
     * The full pipe path of a name: a name that already starts with {@value #PREFIX} (in any
     * case) is returned as it is, any other gets the prefix.
     *
     * @throws IllegalArgumentException if the name is empty or is the prefix alone
     */
    public static String path(String name) {
        Objects.requireNonNull(name, "name");
        String full =
                name.toLowerCase(Locale.ROOT).startsWith(PREFIX) ? name : PREFIX + name;
        if (full.length() == PREFIX.length()) {
            throw new IllegalArgumentException("empty pipe name");
        }
        return full;
    }

    /** The full pipe path. */
    public String name() throws IOException {
        return peer.name();
    }

    /** The mode this end was opened or accepted in. */
    public PipeMode mode() {
        return mode;
    }

    @Override
    public boolean isOpen() {
        return !peer.isClosed();
    }

    /**
     * Reads into {@code array}.
     *
     * @return the count read, or -1 at end of stream
     */
    public int read(byte[] array) throws IOException {
        return read(array, 0, array.length);
    }

    /**
     * Reads up to {@code length} bytes into {@code array} at {@code offset}.
     *
     * @return the count read (0 only when {@code length} is 0), or -1 at end of stream
     * @throws IndexOutOfBoundsException if the range does not fit in the array
     */
    public int read(byte[] array, int offset, int length) throws IOException {
        if (mode == PipeMode.STREAM && length > STREAM_CHUNK) {
            // A stream read may return fewer bytes than asked for; reading at most one piece
            // keeps the native transfer block small whatever the size of the array.
            Objects.checkFromIndexSize(offset, length, array.length);
            length = STREAM_CHUNK;
        }
        return peer.read(array, offset, length);
    }

    /**
     * Reads into the buffer's remaining space and advances its position.
     *
     * @return the count read (0 only when nothing remains), or -1 at end of stream
     */
    @Override
    public int read(ByteBuffer dst) throws IOException {
        if (dst.isReadOnly()) {
            throw new ReadOnlyBufferException();
        }
        int position = dst.position();
        int remaining = dst.remaining();
        int count;
        if (dst.isDirect()) {
            count = peer.read(dst, position, remaining);
        } else {
            count = read(dst.array(), dst.arrayOffset() + position, remaining);
        }
        if (count > 0) {
            dst.position(position + count);
        }
        return count;
    }

    /** Writes the whole array (one message in message mode). */
    public void write(byte[] array) throws IOException {
        write(array, 0, array.length);
    }

    /**
     * Writes {@code length} bytes of {@code array} from {@code offset}, all of them (one message
     * in message mode).
     *
     * @throws IndexOutOfBoundsException if the range does not fit in the array
     */
    public void write(byte[] array, int offset, int length) throws IOException {
        Objects.checkFromIndexSize(offset, length, array.length);
        if (mode == PipeMode.MESSAGE || length <= STREAM_CHUNK) {
            peer.write(array, offset, length);
            return;
        }
        for (int done = 0; done < length; done += STREAM_CHUNK) {
            peer.write(array, offset + done, Math.min(STREAM_CHUNK, length - done));
        }
    }

    /**
     * Writes all the buffer's remaining bytes (one message in message mode) and advances its
     * position.
     *
     * @return the count written
     */
    @Override
    public int write(ByteBuffer src) throws IOException {
        int position = src.position();
        int remaining = src.remaining();
        if (src.isDirect()) {
            int done = 0;
            do {
                done += peer.write(src, position + done, remaining - done);
            } while (done < remaining);
        } else if (src.hasArray()) {
            write(src.array(), src.arrayOffset() + position, remaining);
        } else {
            byte[] copy = new byte[remaining];
            src.duplicate().get(copy);
            write(copy, 0, remaining);
        }
        src.position(position + remaining);
        return remaining;
    }

    /** Pushes buffered output to the peer (the pipe buffers nothing of its own). */
    public void flush() throws IOException {
        peer.flush();
    }

    /** The timeout of each read and write in milliseconds; 0 means no limit. */
    public int getTimeout() throws IOException {
        return peer.getTimeout();
    }

    /**
     * Sets the timeout of each later read and write, in milliseconds; 0 means no limit. The
     * value is kept in seconds natively and reads back truncated (1001 reads back as 1000).
     *
     * @throws IllegalArgumentException "timeout &lt; 0" if it is negative
     */
    public void setTimeout(int milliseconds) throws IOException {
        peer.setTimeout(milliseconds);
    }

    /**
     * Sets the timeout as a duration, truncated to milliseconds; {@link Duration#ZERO} means no
     * limit, a positive duration below one millisecond counts as one millisecond, and durations
     * beyond {@link Integer#MAX_VALUE} milliseconds are capped there.
     *
     * @throws IllegalArgumentException "timeout &lt; 0" if it is negative
     */
    public void setTimeout(Duration timeout) throws IOException {
        if (timeout.isNegative()) {
            throw new IllegalArgumentException("timeout < 0");
        }
        long millis;
        try {
            millis = timeout.toMillis();
        } catch (ArithmeticException e) {
            millis = Integer.MAX_VALUE;
        }
        if (millis == 0 && !timeout.isZero()) {
            // Truncated to 0 it would mean the opposite of a short limit: none at all.
            millis = 1;
        }
        setTimeout((int) Math.min(millis, Integer.MAX_VALUE));
    }

    /** The timeout as a duration; {@link Duration#ZERO} means no limit. */
    public Duration timeout() throws IOException {
        return Duration.ofMillis(getTimeout());
    }

    /**
     * An input stream reading from this pipe. Closing the stream closes the pipe. In message
     * mode a read of the stream receives one message, so its buffer must be large enough.
     */
    public InputStream getInputStream() {
        return new InputStream() {
            @Override
            public int read() throws IOException {
                byte[] one = new byte[1];
                int count = NamedPipe.this.read(one, 0, 1);
                return count < 0 ? -1 : one[0] & 0xFF;
            }

            @Override
            public int read(byte[] array, int offset, int length) throws IOException {
                return NamedPipe.this.read(array, offset, length);
            }

            @Override
            public void close() throws IOException {
                NamedPipe.this.close();
            }
        };
    }

    /**
     * An output stream writing to this pipe; every write call is passed on at once (one message
     * per call in message mode). Closing the stream closes the pipe.
     */
    public OutputStream getOutputStream() {
        return new OutputStream() {
            @Override
            public void write(int b) throws IOException {
                NamedPipe.this.write(new byte[] {(byte) b}, 0, 1);
            }

            @Override
            public void write(byte[] array, int offset, int length) throws IOException {
                NamedPipe.this.write(array, offset, length);
            }

            @Override
            public void flush() throws IOException {
                NamedPipe.this.flush();
            }

            @Override
            public void close() throws IOException {
                NamedPipe.this.close();
            }
        };
    }

    /**
     * Closes the pipe; the peer then reads end of stream. A read or write blocked in another
     * thread wakes up. Closing again does nothing.
     */
    @Override
    public void close() throws IOException {
        peer.close();
    }

    @Override
    public String toString() {
        return "NamedPipe[" + mode + (isOpen() ? "" : ", closed") + "]";
    }
}
