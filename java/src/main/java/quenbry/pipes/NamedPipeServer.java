package quenbry.pipes;

import java.io.IOException;
import java.util.Objects;
import quenbry.pipes.impl.PipeFactory;
import quenbry.pipes.impl.PipeServer;

/**
 * A server listening on one pipe name. Each {@link #accept()} waits for the next client and
 * returns its connection as a {@link NamedPipe}; the server starts listening for the following
 * client at once.
 *
 * <p>A message server refuses to start when another server already listens on the name; a
 * stream server does not check.
 *
 * <p>Thread-safety: any number of threads may call {@code accept}; they are served one after
 * another. {@link #close()} may be called from any thread: it wakes a blocked {@code accept},
 * which then throws {@link java.nio.channels.AsynchronousCloseException}; later calls throw
 * {@link java.nio.channels.ClosedChannelException} "Pipe server closed". Connections already
 * accepted stay open. A server that becomes unreachable without being closed is released by a
 * {@link java.lang.ref.Cleaner}.
 */
public final class NamedPipeServer implements AutoCloseable {
    /** Send and receive buffer size used when none is given. */
    public static final int DEFAULT_BUFFER_SIZE = 65536;

    private final PipeServer peer;
    private final PipeMode mode;

    private NamedPipeServer(PipeServer peer, PipeMode mode) {
        this.peer = peer;
        this.mode = mode;
    }

    /**
     * Creates a server with the default buffer sizes and starts listening.
     *
     * @param name a short name ({@code demo}) or a full path, see {@link NamedPipe#path(String)}
     * @param mode the mode of the server and of its connections
     * @return the listening server
     * @throws IOException if the system refuses the name, for instance a message server's name
     *     that another server already listens on
     */
    public static NamedPipeServer create(String name, PipeMode mode) throws IOException {
        return create(name, mode, DEFAULT_BUFFER_SIZE, DEFAULT_BUFFER_SIZE);
    }

    /**
     * Creates a server and starts listening.
     *
     * @param name a short name ({@code demo}) or a full path, see {@link NamedPipe#path(String)}
     * @param mode the mode of the server and of its connections
     * @param sendBufferSize the outgoing buffer size asked of the system, at least 0
     * @param receiveBufferSize the incoming buffer size asked of the system, at least 0
     * @return the listening server
     * @throws IOException if the system refuses the name
     * @throws IllegalArgumentException if a size is negative, or the name is empty or holds NUL
     */
    public static NamedPipeServer create(
            String name, PipeMode mode, int sendBufferSize, int receiveBufferSize)
            throws IOException {
        String path = NamedPipe.path(name);
        Objects.requireNonNull(mode, "mode");
        if (sendBufferSize < 0) {
            throw new IllegalArgumentException("sendBufferSize < 0");
        }
        if (receiveBufferSize < 0) {
            throw new IllegalArgumentException("receiveBufferSize < 0");
        }
        PipeServer peer =
                mode == PipeMode.MESSAGE
                        ? PipeFactory.createMessageServer(path, sendBufferSize, receiveBufferSize)
                        : PipeFactory.createStreamServer(path, sendBufferSize, receiveBufferSize);
        return new NamedPipeServer(peer, mode);
    }

    /**
     * Waits for the next client and returns its connection, in the server's mode.
     *
     * @return the connection
     * @throws IOException if the server is closed, or closes while this call waits ({@link
     *     java.nio.channels.AsynchronousCloseException}), or the system fails
     */
    public NamedPipe accept() throws IOException {
        return new NamedPipe(peer.accept(), mode);
    }

    /**
     * The full pipe path the server listens on.
     *
     * @return the path
     * @throws IOException if the server is closed
     */
    public String name() throws IOException {
        return peer.name();
    }

    /**
     * The mode of the server and of its connections.
     *
     * @return the mode
     */
    public PipeMode mode() {
        return mode;
    }

    /**
     * Whether the server still listens.
     *
     * @return true until {@link #close()}
     */
    public boolean isOpen() {
        return !peer.isClosed();
    }

    /**
     * Stops listening; a blocked {@code accept} wakes up. Closing again does nothing.
     *
     * @throws IOException if the native close fails
     */
    @Override
    public void close() throws IOException {
        peer.close();
    }

    @Override
    public String toString() {
        return "NamedPipeServer[" + mode + (isOpen() ? "" : ", closed") + "]";
    }
}
