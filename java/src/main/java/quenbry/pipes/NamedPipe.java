package quenbry.pipes;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.nio.ReadOnlyBufferException;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ByteChannel;
import java.nio.channels.ClosedChannelException;
import java.time.Duration;
import java.util.Objects;
import quenbry.pipes.impl.Pipe;
import quenbry.pipes.impl.PipeFactory;
import quenbry.pipes.impl.PipeSecurity;

/**
 * One end of a named pipe: the client end opened with {@link #open}, or a connection returned
 * by {@link NamedPipeServer#accept()}.
 *
 * <p>Reads return -1 at end of stream, when the peer has closed its end, and only then. Writes
 * of byte arrays and of buffers write everything before they return. Direct buffers are read
 * into and written from without copying; heap buffers go through their array.
 *
 * <p>In {@link PipeMode#MESSAGE} mode each write call sends one message, whole or not at all
 * (an empty write sends an empty message), and each read call receives one message: an empty
 * message reads as 0. A message longer than the read's room arrives in parts, none of them lost:
 * the read fills the room with the first part, {@link #isMessageComplete()} is then false, and
 * the next reads return the rest, the last of them with {@code isMessageComplete()} true again.
 * {@link #readMessage()} returns one whole message of any length, {@link #readMessage(int)} one
 * of at most a given length.
 *
 * <p>Called from a virtual thread (Java 21 and later), a read, write, accept or open that blocks
 * does not hold the thread's carrier: the native call runs on a platform thread of the library's
 * own while the virtual thread waits. Platform threads make the native call themselves.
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
    /** The prefix of every local pipe path; {@code \\server\pipe\name} reaches another machine. */
    public static final String PREFIX = "\\\\.\\pipe\\";

    // Stream transfers from and into a byte array go to the native side in pieces of at most
    // this size, so that a large array is not copied through one equally large native block.
    private static final int STREAM_CHUNK = 1 << 16;

    private final Pipe peer;
    private final PipeMode mode;
    // Read on the first call of peer(); a race only reads the same facts twice.
    private volatile PeerProcess peerProcess;

    NamedPipe(Pipe peer, PipeMode mode) {
        this.peer = peer;
        this.mode = mode;
    }

    /**
     * Opens the client end of an existing pipe. Fails at once, without waiting, when no server
     * listens on the name or when its listening instances are all taken; {@link #open(String,
     * PipeMode, Duration)} waits.
     *
     * @param name a short name ({@code demo}) or a full path ({@code \\.\pipe\demo}, {@code
     *     \\server\pipe\demo}), see {@link #path(String)}
     * @param mode the mode the server was created in
     * @return the connected pipe
     * @throws NoSuchPipeException if nobody serves the name
     * @throws PipeBusyException if every instance of it has its client
     * @throws WrongPipeModeException if a message open meets a stream pipe
     * @throws IOException if the pipe cannot be opened for another reason, with the system's
     *     message
     * @throws IllegalArgumentException if the name is empty or holds NUL
     */
    public static NamedPipe open(String name, PipeMode mode) throws IOException {
        String path = path(name);
        Objects.requireNonNull(mode, "mode");
        return new NamedPipe(PipeFactory.open(path, mode == PipeMode.MESSAGE), mode);
    }

    /**
     * Opens the client end of a pipe, waiting while nobody serves the name yet and while every
     * instance of it is busy, and connecting as soon as one is free (it tries again after a
     * pause that grows from half a millisecond to 20 ms). Other failures, such as a bad name or
     * refused access, throw at once.
     *
     * @param name a short name or a full path, see {@link #path(String)}
     * @param mode the mode the server was created in
     * @param timeout how long to wait at most; {@link Duration#ZERO} waits without limit, as it
     *     does for {@link #setTimeout(Duration)}
     * @return the connected pipe
     * @throws SocketTimeoutException if no instance became free in time; its cause is the last
     *     failure to open
     * @throws java.io.InterruptedIOException if the thread is interrupted while it waits; its
     *     interrupt status stays set
     * @throws WrongPipeModeException at once if a message open meets a stream pipe
     * @throws IOException if the pipe cannot be opened for another reason
     * @throws IllegalArgumentException if the name is empty or holds NUL, or the timeout is
     *     negative
     */
    public static NamedPipe open(String name, PipeMode mode, Duration timeout)
            throws IOException {
        String path = path(name);
        Objects.requireNonNull(mode, "mode");
        Objects.requireNonNull(timeout, "timeout");
        return new NamedPipe(PipeFactory.open(path, mode == PipeMode.MESSAGE, timeout), mode);
    }

    /**
     * Opens the client end of an existing pipe with security choices, at once as {@link
     * #open(String, PipeMode)} does.
     *
     * @param name a short name or a full path, see {@link #path(String)}
     * @param mode the mode the server was created in
     * @param options what the server may do with the client's identity, and which servers are
     *     accepted
     * @return the connected pipe
     * @throws IOException if the pipe cannot be opened, or its server runs as another user
     *     while {@link ClientOptions#sameUserServer()} asks for the same
     * @throws IllegalArgumentException if the name is empty or holds NUL
     */
    public static NamedPipe open(String name, PipeMode mode, ClientOptions options)
            throws IOException {
        String path = path(name);
        Objects.requireNonNull(mode, "mode");
        return new NamedPipe(
                PipeFactory.open(path, mode == PipeMode.MESSAGE, opener(options)), mode);
    }

    /**
     * Opens the client end of a pipe with security choices, waiting as {@link #open(String,
     * PipeMode, Duration)} does.
     *
     * @param name a short name or a full path, see {@link #path(String)}
     * @param mode the mode the server was created in
     * @param timeout how long to wait at most; {@link Duration#ZERO} waits without limit
     * @param options what the server may do with the client's identity, and which servers are
     *     accepted
     * @return the connected pipe
     * @throws SocketTimeoutException if no instance became free in time
     * @throws IOException if the pipe cannot be opened for another reason, its server running
     *     as another user while {@link ClientOptions#sameUserServer()} asks for the same
     *     included
     * @throws IllegalArgumentException if the name is empty or holds NUL, or the timeout is
     *     negative
     */
    public static NamedPipe open(String name, PipeMode mode, Duration timeout, ClientOptions options)
            throws IOException {
        String path = path(name);
        Objects.requireNonNull(mode, "mode");
        Objects.requireNonNull(timeout, "timeout");
        return new NamedPipe(
                PipeFactory.open(path, mode == PipeMode.MESSAGE, timeout, opener(options)),
                mode);
    }

    private static PipeFactory.Opener opener(ClientOptions options) {
        Objects.requireNonNull(options, "options");
        return PipeSecurity.opener(options.impersonation().ordinal(), options.sameUserServer());
    }

    /**
     * The process at the other end: the client for a pipe a server accepted, the server for a
     * pipe this process opened, as the system recorded them when the pipe connected. Equal
     * objects on every call.
     *
     * @return the peer's process id and account
     * @throws IOException if the pipe is closed
     */
    public PeerProcess peer() throws IOException {
        PeerProcess known = peerProcess;
        if (known != null) {
            PipeSecurity.checkOpen(peer);
        } else {
            known = new PeerProcess(PipeSecurity.peerProcessId(peer), PipeSecurity.peerUser(peer));
            peerProcess = known;
        }
        return known;
    }

    /**
     * The full pipe path of a name. A name that starts with two backslashes is a full path and is
     * returned as it is: {@code \\.\pipe\demo} on this machine, {@code \\server\pipe\demo}
     * on another (where the system allows it). Any other name gets the prefix {@value #PREFIX}.
     *
     * @param name a short name or a full path
     * @return the full path
     * @throws IllegalArgumentException if the name is empty, is the local prefix alone, or holds
     *     NUL, which the system would take for the end of the name
     */
    public static String path(String name) {
        Objects.requireNonNull(name, "name");
        if (name.indexOf('\0') >= 0) {
            throw new IllegalArgumentException("pipe name contains NUL");
        }
        String full = name.startsWith("\\\\") ? name : PREFIX + name;
        if (full.equalsIgnoreCase(PREFIX)) {
            throw new IllegalArgumentException("empty pipe name");
        }
        return full;
    }

    /**
     * The full pipe path.
     *
     * @return the path the pipe was opened or created with
     * @throws IOException if the pipe is closed
     */
    public String name() throws IOException {
        return peer.name();
    }

    /**
     * The mode this end was opened or accepted in.
     *
     * @return the mode
     */
    public PipeMode mode() {
        return mode;
    }

    @Override
    public boolean isOpen() {
        return !peer.isClosed();
    }

    /** The calls in flight on this end; for tests that close under a blocked call. */
    int callsInFlight() {
        return peer.callsInFlight();
    }

    /**
     * Reads into {@code array}, as {@link #read(byte[], int, int)} does.
     *
     * @param array where the bytes go
     * @return the count read; 0 for an empty message; -1 at end of stream
     * @throws IOException if the read fails or times out
     */
    public int read(byte[] array) throws IOException {
        Objects.requireNonNull(array, "array");
        return read(array, 0, array.length);
    }

    /**
     * Reads up to {@code length} bytes into {@code array} at {@code offset}. A stream read waits
     * for at least one byte and returns what has arrived. A message read returns the next
     * message, or its first {@code length} bytes when it is longer ({@link #isMessageComplete()}
     * is then false and the next read continues it).
     *
     * @param array where the bytes go
     * @param offset the first index to fill
     * @param length the room, in bytes
     * @return the count read (0 for an empty message, or when {@code length} is 0), or -1 at end
     *     of stream
     * @throws IOException if the read fails or times out
     * @throws IndexOutOfBoundsException if the range does not fit in the array
     */
    public int read(byte[] array, int offset, int length) throws IOException {
        Objects.requireNonNull(array, "array");
        if (mode == PipeMode.MESSAGE) {
            return peer.read(array, offset, length);
        }
        Objects.checkFromIndexSize(offset, length, array.length);
        // A stream read may return fewer bytes than asked for; reading at most one piece keeps
        // the native transfer block small whatever the size of the array.
        int piece = Math.min(length, STREAM_CHUNK);
        int count;
        do {
            count = peer.read(array, offset, piece);
            // A zero-byte write of the peer reaches a stream reader as 0 bytes: no data, no end.
        } while (count == 0 && piece > 0);
        return count;
    }

    /**
     * Reads into the buffer's remaining space and advances its position by the count, as {@link
     * #read(byte[], int, int)} does.
     *
     * @param dst the buffer to fill
     * @return the count read (0 for an empty message, or when nothing remains), or -1 at end of
     *     stream
     * @throws IOException if the read fails or times out
     */
    @Override
    public int read(ByteBuffer dst) throws IOException {
        Objects.requireNonNull(dst, "dst");
        if (dst.isReadOnly()) {
            throw new ReadOnlyBufferException();
        }
        int position = dst.position();
        int remaining = dst.remaining();
        int count;
        if (dst.isDirect()) {
            do {
                count = peer.read(dst, position, remaining);
            } while (count == 0 && remaining > 0 && mode == PipeMode.STREAM);
        } else {
            count = read(dst.array(), dst.arrayOffset() + position, remaining);
        }
        if (count > 0) {
            dst.position(position + count);
        }
        return count;
    }

    /**
     * Whether the last read on this pipe ended a message. False after a message read that had
     * room for only the first part of a longer message; the next reads return the rest. Always
     * true in stream mode.
     *
     * @return false while the message of the last read continues
     */
    public boolean isMessageComplete() {
        return peer.isMessageComplete();
    }

    /**
     * Reads one whole message of any length into a new array; after a read that took only part
     * of a message, the rest of that message.
     *
     * @return the message (empty for an empty message), or null at end of stream
     * @throws IOException if a read fails or times out
     * @throws IllegalStateException in stream mode, which has no messages
     */
    public byte[] readMessage() throws IOException {
        if (mode != PipeMode.MESSAGE) {
            throw new IllegalStateException("readMessage needs a message pipe");
        }
        return peer.readMessage();
    }

    /**
     * Reads one whole message of at most {@code maxLength} bytes into a new array; after a read
     * that took only part of a message, the rest of that message. A longer message is refused
     * whole: the rest of it is read and dropped without keeping more than {@code maxLength} bytes
     * in memory, and the next read starts with the next message. Use this where the peer is not
     * trusted with the memory of this process.
     *
     * @param maxLength the longest message accepted, in bytes
     * @return the message (empty for an empty message), or null at end of stream
     * @throws MessageTooLongException if the message is longer, once its rest has been skipped
     * @throws IOException if a read fails or times out
     * @throws IllegalStateException in stream mode, which has no messages
     * @throws IllegalArgumentException if {@code maxLength} is negative
     */
    public byte[] readMessage(int maxLength) throws IOException {
        if (mode != PipeMode.MESSAGE) {
            throw new IllegalStateException("readMessage needs a message pipe");
        }
        return peer.readMessage(maxLength);
    }

    /**
     * Writes the whole array: one message in message mode.
     *
     * @param array the bytes to write
     * @throws IOException if the write fails or times out
     */
    public void write(byte[] array) throws IOException {
        Objects.requireNonNull(array, "array");
        write(array, 0, array.length);
    }

    /**
     * Writes {@code length} bytes of {@code array} from {@code offset}, all of them. In message
     * mode they are one message, written whole or not at all; an empty write is an empty
     * message. In stream mode an empty write sends nothing.
     *
     * @param array the bytes to write
     * @param offset the first index to write
     * @param length the count to write
     * @throws IOException if the write fails or times out
     * @throws IndexOutOfBoundsException if the range does not fit in the array
     */
    public void write(byte[] array, int offset, int length) throws IOException {
        Objects.requireNonNull(array, "array");
        Objects.checkFromIndexSize(offset, length, array.length);
        if (mode == PipeMode.MESSAGE) {
            peer.write(array, offset, length);
            return;
        }
        for (int done = 0; done < length; done += STREAM_CHUNK) {
            try {
                peer.write(array, offset + done, Math.min(STREAM_CHUNK, length - done));
            } catch (PipeClosedException e) {
                throw closedBetweenPieces(e, done);
            }
        }
    }

    /**
     * A piece of a stream write found the pipe closed. After the first piece the close came
     * while this write was under way, and is reported as one that woke a blocked piece is.
     */
    private static ClosedChannelException closedBetweenPieces(PipeClosedException e, int done) {
        if (done == 0) {
            return e;
        }
        AsynchronousCloseException closed = new AsynchronousCloseException();
        closed.initCause(e);
        return closed;
    }

    /**
     * Writes all the buffer's remaining bytes and advances its position: in message mode one
     * message (an empty one when nothing remains), written whole or not at all. A stream write
     * goes out in pieces of at most 64 KiB; when one fails, the position has advanced past the
     * pieces that went out before it, and so has a direct buffer's when a message write is
     * short.
     *
     * @param src the bytes to write
     * @return the count written
     * @throws IOException if the write fails or times out
     */
    @Override
    public int write(ByteBuffer src) throws IOException {
        Objects.requireNonNull(src, "src");
        int position = src.position();
        int remaining = src.remaining();
        int done = 0;
        try {
            if (mode == PipeMode.MESSAGE) {
                if (src.isDirect()) {
                    done = peer.write(src, position, remaining);
                    if (done != remaining) {
                        throw new IOException(
                                "WriteFile() wrote " + done + " of " + remaining + " bytes");
                    }
                } else {
                    writePiece(src, position, remaining);
                    done = remaining;
                }
                return remaining;
            }
            while (done < remaining) {
                int piece = Math.min(STREAM_CHUNK, remaining - done);
                try {
                    if (src.isDirect()) {
                        done += peer.write(src, position + done, piece);
                    } else {
                        writePiece(src, position + done, piece);
                        done += piece;
                    }
                } catch (PipeClosedException e) {
                    throw closedBetweenPieces(e, done);
                }
            }
            return remaining;
        } finally {
            src.position(position + done);
        }
    }

    /** One write of {@code length} bytes of a heap or read-only buffer from {@code at}. */
    private void writePiece(ByteBuffer src, int at, int length) throws IOException {
        if (src.hasArray()) {
            peer.write(src.array(), src.arrayOffset() + at, length);
            return;
        }
        byte[] copy = new byte[length];
        src.duplicate().position(at).get(copy);
        peer.write(copy, 0, length);
    }

    /**
     * Pushes buffered output to the peer (the pipe buffers nothing of its own).
     *
     * @throws IOException if the pipe is closed
     */
    public void flush() throws IOException {
        peer.flush();
    }

    /**
     * The timeout of each read and write.
     *
     * @return the timeout in milliseconds; 0 means no limit
     * @throws IOException if the pipe is closed
     */
    public int getTimeout() throws IOException {
        return peer.getTimeout();
    }

    /**
     * Sets the timeout of each later read and write, in milliseconds; 0 means no limit. The
     * value is kept in seconds natively and reads back truncated (1001 reads back as 1000).
     *
     * @param milliseconds the timeout; 0 means no limit
     * @throws IOException if the pipe is closed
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
     * @param timeout the timeout; {@link Duration#ZERO} means no limit
     * @throws IOException if the pipe is closed
     * @throws IllegalArgumentException "timeout &lt; 0" if it is negative
     */
    public void setTimeout(Duration timeout) throws IOException {
        Objects.requireNonNull(timeout, "timeout");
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

    /**
     * The timeout as a duration.
     *
     * @return the timeout; {@link Duration#ZERO} means no limit
     * @throws IOException if the pipe is closed
     */
    public Duration timeout() throws IOException {
        return Duration.ofMillis(getTimeout());
    }

    /**
     * An input stream reading from this pipe; it ends when the peer closes. In message mode it
     * carries the bytes of the messages one after another, without their boundaries: a read of
     * the stream returns at most one message, or part of a longer one, and an empty message
     * adds no bytes, so the stream skips it (a stream read of at least one byte never returns
     * 0). Its {@code available()} counts the bytes that have arrived. Closing the stream closes
     * the pipe.
     *
     * @return the stream view
     */
    public InputStream getInputStream() {
        return new InputStream() {
            @Override
            public int read() throws IOException {
                byte[] one = new byte[1];
                int count = read(one, 0, 1);
                return count < 0 ? -1 : one[0] & 0xFF;
            }

            @Override
            public int read(byte[] array, int offset, int length) throws IOException {
                int count;
                do {
                    count = NamedPipe.this.read(array, offset, length);
                } while (count == 0 && length > 0);
                return count;
            }

            /**
             * The bytes that have arrived and that reads take without waiting; in message mode
             * those of the messages, without their boundaries. 0 at the end of the stream, and
             * while another thread's read waits for the bytes.
             */
            @Override
            public int available() throws IOException {
                return peer.available();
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
     *
     * @return the stream view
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
     *
     * @throws IOException if the native close fails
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
