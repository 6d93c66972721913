package quenbry.pipes.impl;

import java.io.IOException;

/** The factory peer of the smallest Java layer the native library serves: its natives alone. */
public final class PipeFactory {
    private PipeFactory() {}

    public static native long doCreateMessagePipe(String name) throws IOException;

    public static native long doCreateStreamPipe(String name, int unused1, int unused2)
            throws IOException;

    public static native long doCreateMessageServer(
            String name, int sendBufferSize, int recvBufferSize) throws IOException;

    public static native long doCreateStreamServer(
            String name, int sendBufferSize, int recvBufferSize) throws IOException;
}
