package quenbry.pipes.impl;

import java.io.IOException;

/** The server peer of the smallest Java layer the native library serves: its natives alone. */
public final class PipeServer extends PipeBase {
    private PipeServer() {}

    public static native long doAccept(long handle) throws IOException;

    public static native String getName(long handle) throws IOException;

    public static native void doClose(long handle) throws IOException;
}
