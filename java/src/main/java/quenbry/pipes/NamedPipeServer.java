package quenbry.pipes;

import java.io.IOException;
import java.time.Duration;
import java.util.Objects;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Executor;
import quenbry.pipes.impl.PipeSecurity;
import quenbry.pipes.impl.PipeServer;
import quenbry.pipes.impl.ServerFactory;

/**
 * A server listening on one pipe name. Each {@link #accept()} waits for the next client and
 * returns its connection as a {@link NamedPipe}; the server starts listening for the following
 * client at once.
 *
 * <p>A server keeps several instances of its name listening at once, its backlog ({@value
 * #DEFAULT_BACKLOG} unless {@link Builder#backlog(int)} says otherwise), so that clients arriving
 * together all connect while earlier ones are being handed over; {@code accept} hands them over
 * in the order the system saw them come, as far as it tells. Other settings (buffer sizes, the
 * instance limit, whether the first instance must be the first of the name) are made with
 * {@link #builder(String, PipeMode)}:
 *
 * <pre>{@code
 * try (NamedPipeServer server =
 *         NamedPipeServer.builder("demo", PipeMode.MESSAGE).backlog(16).maxInstances(32).create()) {
 *     NamedPipe client = server.accept(Duration.ofSeconds(5));
 * }
 * }</pre>
 *
 * <p>By default a message server refuses to start when another server already listens on the
 * name; a stream server does not check.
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

    /**
     * Instances listening at once when no backlog is given: as many clients as open at the same
     * moment all connect, even before the server hands over the first of them.
     */
    public static final int DEFAULT_BACKLOG = 64;

    /** The instance limit that sets none, and the largest backlog. */
    public static final int UNLIMITED_INSTANCES = 255;

    private final PipeServer peer;
    private final PipeMode mode;
    private final AsyncAcceptor acceptor;

    private NamedPipeServer(PipeServer peer, PipeMode mode) {
        this.peer = peer;
        this.mode = mode;
        this.acceptor = new AsyncAcceptor(peer, mode);
    }

    /**
     * Creates a server with the default buffer sizes and starts listening.
     *
     * @param name a short name ({@code demo}) or a full path, see {@link NamedPipe#path(String)}
     * @param mode the mode of the server and of its connections
     * @return the listening server
     * @throws PipeNameInUseException if another server already holds the name, as a message
     *     server or in the other mode
     * @throws IOException if the system refuses the name for another reason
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
        return builder(name, mode)
                .sendBufferSize(sendBufferSize)
                .receiveBufferSize(receiveBufferSize)
                .create();
    }

    /**
     * Starts the settings of a server; {@link Builder#create()} makes it. Unless set otherwise,
     * the buffer sizes are {@value #DEFAULT_BUFFER_SIZE}, the backlog {@value #DEFAULT_BACKLOG},
     * the instance limit none, and the first instance must be the first of the name for a
     * message server and need not for a stream server, as with {@link #create(String,
     * PipeMode)}.
     *
     * @param name a short name ({@code demo}) or a full path, see {@link NamedPipe#path(String)}
     * @param mode the mode of the server and of its connections
     * @return the settings, to be completed
     * @throws IllegalArgumentException if the name is empty or holds NUL
     */
    public static Builder builder(String name, PipeMode mode) {
        return new Builder(NamedPipe.path(name), Objects.requireNonNull(mode, "mode"));
    }

    /**
     * The settings of a server to be created. Each setter checks its value and returns this
     * builder; a builder may create any number of servers, each with the settings of that
     * moment. Not safe for use by several threads at once.
     */
    public static final class Builder {
        private final String path;
        private final PipeMode mode;
        private int sendBufferSize = DEFAULT_BUFFER_SIZE;
        private int receiveBufferSize = DEFAULT_BUFFER_SIZE;
        private int backlog = DEFAULT_BACKLOG;
        private int maxInstances = UNLIMITED_INSTANCES;
        private boolean firstInstance;
        private PipeAccess access = PipeAccess.defaults();

        private Builder(String path, PipeMode mode) {
            this.path = path;
            this.mode = mode;
            this.firstInstance = mode == PipeMode.MESSAGE;
        }

        /**
         * The outgoing buffer size asked of the system for every instance.
         *
         * @param size at least 0
         * @return this builder
         * @throws IllegalArgumentException if the size is negative
         */
        public Builder sendBufferSize(int size) {
            if (size < 0) {
                throw new IllegalArgumentException("sendBufferSize < 0");
            }
            sendBufferSize = size;
            return this;
        }

        /**
         * The incoming buffer size asked of the system for every instance.
         *
         * @param size at least 0
         * @return this builder
         * @throws IllegalArgumentException if the size is negative
         */
        public Builder receiveBufferSize(int size) {
            if (size < 0) {
                throw new IllegalArgumentException("receiveBufferSize < 0");
            }
            receiveBufferSize = size;
            return this;
        }

        /**
         * How many instances listen for clients at once. A client that finds every instance
         * with a client not yet accepted fails at once with "All pipe instances are busy"
         * (231); a larger backlog holds a larger crowd arriving together, at the cost of one
         * system pipe instance each (on Linux a socket and three descriptors).
         *
         * @param backlog 1 to {@value NamedPipeServer#UNLIMITED_INSTANCES}
         * @return this builder
         * @throws IllegalArgumentException if the backlog is out of range
         */
        public Builder backlog(int backlog) {
            if (backlog < 1 || backlog > UNLIMITED_INSTANCES) {
                throw new IllegalArgumentException("backlog outside 1 to 255: " + backlog);
            }
            this.backlog = backlog;
            return this;
        }

        /**
         * The most instances the name may have at once, in all processes, listening and
         * connected: the first instance of a name sets it for all. A backlog above it is cut to
         * what the limit leaves, and once every instance has its client, {@code accept} fails
         * until a connection is closed.
         *
         * @param maxInstances 1 to 254, or {@value NamedPipeServer#UNLIMITED_INSTANCES} for no
         *     limit
         * @return this builder
         * @throws IllegalArgumentException if the limit is out of range
         */
        public Builder maxInstances(int maxInstances) {
            if (maxInstances < 1 || maxInstances > UNLIMITED_INSTANCES) {
                throw new IllegalArgumentException(
                        "maxInstances outside 1 to 255: " + maxInstances);
            }
            this.maxInstances = maxInstances;
            return this;
        }

        /**
         * Whether the server's first instance must be the first of the name, so that the server
         * refuses to start where another already listens (with "Access is denied", 5).
         *
         * @param firstInstance true to refuse a name already served
         * @return this builder
         */
        public Builder firstInstance(boolean firstInstance) {
            this.firstInstance = firstInstance;
            return this;
        }

        /**
         * Who may open the server's pipe, and whether from other machines; {@link
         * PipeAccess#defaults()} unless set.
         *
         * @param access the access
         * @return this builder
         */
        public Builder access(PipeAccess access) {
            this.access = Objects.requireNonNull(access, "access");
            return this;
        }

        /**
         * Creates the server with these settings and starts listening.
         *
         * @return the listening server
         * @throws IOException if the system refuses the name or its first instance, an account
         *     or the security descriptor of the {@linkplain #access(PipeAccess) access}, or (on
         *     Linux) the access names accounts or a descriptor at all
         */
        public NamedPipeServer create() throws IOException {
            int pipeMode =
                    mode == PipeMode.MESSAGE ? ServerFactory.MESSAGE_MODE : ServerFactory.STREAM_MODE;
            int flags = firstInstance ? ServerFactory.FIRST_INSTANCE : 0;
            if (!access.equals(PipeAccess.defaults())) {
                return new NamedPipeServer(
                        PipeSecurity.createServer(
                                path,
                                pipeMode,
                                sendBufferSize,
                                receiveBufferSize,
                                backlog,
                                maxInstances,
                                flags,
                                access.remoteClients(),
                                access.securityDescriptor(),
                                access.accounts().toArray(new String[0])),
                        mode);
            }
            PipeServer peer =
                    ServerFactory.createServer(
                            path,
                            pipeMode,
                            sendBufferSize,
                            receiveBufferSize,
                            backlog,
                            maxInstances,
                            flags);
            return new NamedPipeServer(peer, mode);
        }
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
     * Waits at most {@code timeout} for the next client and returns its connection, in the
     * server's mode. A client that came meanwhile but was not handed over stays for the next
     * accept.
     *
     * @param timeout how long to wait at most; {@link Duration#ZERO} waits without limit, as
     *     for {@link #accept()}
     * @return the connection
     * @throws java.net.SocketTimeoutException "Accept timed out" when no client came in time;
     *     the server stays open and able to accept
     * @throws java.io.InterruptedIOException if the thread is interrupted while it waits for
     *     its turn behind another accept
     * @throws IOException if the server is closed, or closes while this call waits ({@link
     *     java.nio.channels.AsynchronousCloseException}), or the system fails
     * @throws IllegalArgumentException if the timeout is negative
     */
    public NamedPipe accept(Duration timeout) throws IOException {
        Objects.requireNonNull(timeout, "timeout");
        return new NamedPipe(peer.accept(timeout), mode);
    }

    /**
     * Accepts the next client without holding the caller: the future completes with its
     * connection as an {@link AsynchronousNamedPipe} in the server's mode, whose handlers run on
     * the completion engine's threads. Futures are served in the order they were asked for,
     * after any accepts that wait already. Cancelling a future gives up its place; a client
     * that arrives for it goes to the next one.
     *
     * <p>No thread waits for a client: the accept waits through the completion engine, and the
     * future completes on one of the engine's service threads. It departs from the JDK's {@link
     * java.nio.channels.AsynchronousServerSocketChannel}, which allows one outstanding accept
     * and throws {@link java.nio.channels.AcceptPendingException} for a second: here any number
     * may wait. Stages that depend on the future without an executor of their own run on a
     * service thread and must not block it.
     *
     * @return the future connection; it fails with {@link
     *     java.nio.channels.AsynchronousCloseException} when the server closes while it waits,
     *     with {@link java.nio.channels.ClosedChannelException} when the server was closed
     *     already, and with the accept's failure otherwise
     */
    public CompletableFuture<AsynchronousNamedPipe> acceptAsync() {
        return acceptAsync(null);
    }

    /**
     * {@link #acceptAsync()} with the new channel's handlers run by {@code handlers} (null: on
     * the engine's threads).
     *
     * @param handlers the executor of the new channel's completion handlers, or null
     * @return the future connection
     */
    public CompletableFuture<AsynchronousNamedPipe> acceptAsync(Executor handlers) {
        return acceptor.accept(handlers);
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

    /** The calls in flight on this server; for tests that close under a blocked accept. */
    int callsInFlight() {
        return peer.callsInFlight();
    }

    /**
     * Stops listening; a blocked {@code accept} wakes up, and waiting {@link #acceptAsync()}
     * futures fail. Closing again does nothing.
     *
     * @throws IOException if the native close fails
     */
    @Override
    public void close() throws IOException {
        try {
            peer.close();
        } finally {
            acceptor.closeReady();
        }
    }

    @Override
    public String toString() {
        return "NamedPipeServer[" + mode + (isOpen() ? "" : ", closed") + "]";
    }
}
