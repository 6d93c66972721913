package quenbry.pipes.impl;

import java.io.IOException;

/**
 * Creates pipes and pipe servers by their full path (for example {@code \\.\pipe\name}); nothing
 * is added to the name here.
 */
public final class PipeFactory {
    static {
        NativeLibrary.load();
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

    /** Opens the client end of an existing message pipe; each read returns one message. */
    public static Pipe openMessagePipe(String path) throws IOException {
        return new Pipe(doCreateMessagePipe(path));
    }

    /** Opens the client end of an existing byte-stream pipe. */
    public static Pipe openStreamPipe(String path) throws IOException {
        return new Pipe(doCreateStreamPipe(path, 0, 0));
    }

    /** Creates a message-mode server; fails if another server already listens on the name. */
    public static PipeServer createMessageServer(String path, int sendBufferSize, int recvBufferSize)
            throws IOException {
        return new PipeServer(doCreateMessageServer(path, sendBufferSize, recvBufferSize));
    }

    /** Creates a byte-stream server; both sizes must be at least 0. */
    public static PipeServer createStreamServer(String path, int sendBufferSize, int recvBufferSize)
            throws IOException {
        return new PipeServer(doCreateStreamServer(path, sendBufferSize, recvBufferSize));
    }
}
