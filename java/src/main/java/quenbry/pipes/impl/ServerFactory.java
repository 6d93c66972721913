package quenbry.pipes.impl;

import java.io.IOException;

/**
 * Creates pipe servers with their settings: pipe mode, buffer sizes, how many instances listen
 * at once (the backlog), the instance limit of the name and whether the first instance must be
 * the first of the name. The name is the full path, as for {@link PipeFactory}.
 */
public final class ServerFactory {
    static {
        NativeLibrary.loadFromInitializer();
    }

    /** Pipe mode of a message server: message type, message read mode. */
    public static final int MESSAGE_MODE = 6;
    /** Pipe mode of a byte-stream server. */
    public static final int STREAM_MODE = 0;
    /** Flag: the server's first instance fails when any instance of the name exists. */
    public static final int FIRST_INSTANCE = 0x1;

    private ServerFactory() {}

    static native long doCreateServer(
            String name,
            int pipeMode,
            int sendBufferSize,
            int recvBufferSize,
            int backlog,
            int maxInstances,
            int flags)
            throws IOException;

    /**
     * Creates a listening server.
     *
     * @param pipeMode {@link #MESSAGE_MODE} or {@link #STREAM_MODE}
     * @param backlog how many instances listen at once, 1 to 255
     * @param maxInstances the instance limit of the name, 1 to 255 (255: no limit)
     * @param flags {@link #FIRST_INSTANCE} or 0
     * @throws IOException if the system refuses the first instance, or a value is out of range
     */
    public static PipeServer createServer(
            String path,
            int pipeMode,
            int sendBufferSize,
            int recvBufferSize,
            int backlog,
            int maxInstances,
            int flags)
            throws IOException {
        NativeLibrary.load();
        PipeFactory.checkName(path);
        return PipeServer.wrap(
                doCreateServer(
                        path, pipeMode, sendBufferSize, recvBufferSize, backlog, maxInstances,
                        flags));
    }
}
