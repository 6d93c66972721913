package quenbry.pipes.impl;

import java.io.IOException;
import java.nio.ByteBuffer;

/** The pipe peer of the smallest Java layer the native library serves: its natives alone. */
public final class Pipe extends PipeBase {
    private Pipe() {}

    public static native String getName(long handle) throws IOException;

    public static native int doRead(long handle, ByteBuffer buffer, int offset, int length)
            throws IOException;

    public static native int doWrite(long handle, ByteBuffer buffer, int offset, int length)
            throws IOException;

    public static native int doReadB(long handle, byte[] array, int offset, int length)
            throws IOException;

    public static native void doWriteB(long handle, byte[] array, int offset, int length)
            throws IOException;

    public static native int doGetTimeout(long handle);

    public static native void doSetTimeout(long handle, int milliseconds);

    public static native void doFlush(long handle) throws IOException;

    public static native void doClose(long handle) throws IOException;
}
