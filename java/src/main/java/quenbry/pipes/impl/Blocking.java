package quenbry.pipes.impl;

import java.io.IOException;
import java.nio.ByteBuffer;

/**
 * Where a native call that may block runs. Before Java 21 every caller is a platform thread,
 * which blocks in the native call itself; the jar's copy of this class for Java 21 and later
 * parks virtual threads on the completion engine instead.
 */
final class Blocking {
    private Blocking() {}

    /** True when the current thread must not block in a native call itself. */
    static boolean offload() {
        return false;
    }

    /** A read into an array, as {@link Pipe#doReadB} makes it, on the current thread. */
    static int read(Pipe pipe, long handle, byte[] array, int offset, int length)
            throws IOException {
        return Pipe.doReadB(handle, array, offset, length);
    }

    /** A read into a direct buffer, as {@link Pipe#doRead} makes it, on the current thread. */
    static int read(Pipe pipe, long handle, ByteBuffer direct, int offset, int length)
            throws IOException {
        return Pipe.doRead(handle, direct, offset, length);
    }

    /** A write from an array, as {@link Pipe#doWriteB} makes it, on the current thread. */
    static void write(Pipe pipe, long handle, byte[] array, int offset, int length)
            throws IOException {
        Pipe.doWriteB(handle, array, offset, length);
    }

    /** A write from a direct buffer, as {@link Pipe#doWrite} makes it, on the current thread. */
    static int write(Pipe pipe, long handle, ByteBuffer direct, int offset, int length)
            throws IOException {
        return Pipe.doWrite(handle, direct, offset, length);
    }
}
