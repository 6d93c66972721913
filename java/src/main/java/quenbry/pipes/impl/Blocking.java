package quenbry.pipes.impl;

import java.io.IOException;

/**
 * Where a native call that may block runs. Before Java 21 every caller is a platform thread,
 * which blocks in the native call itself; the jar's copy of this class for Java 21 and later
 * moves the calls of virtual threads to platform threads of the library's own.
 */
final class Blocking {
    private Blocking() {}

    /** True when the current thread must not block in a native call itself. */
    static boolean offload() {
        return false;
    }

    /** Runs {@code call} on the current thread. */
    static <T> T run(NativeCall<T> call) throws IOException {
        return call.call();
    }
}
