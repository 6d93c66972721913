package quenbry.pipes.impl;

import java.io.IOException;
import java.util.Objects;

/**
 * Peer of the shared-memory natives, added beside those of the four peer classes. Where both
 * ends of a pipe are this library on one machine and both want it, they move their bytes through
 * memory they share instead of the system's pipe; a pipe behaves the same either way. The Linux
 * build has this path. On Windows it does not exist yet: the switch is accepted and changes
 * nothing, and {@link #pathOf} says so.
 *
 * <p>The system property {@value #PROPERTY}, read once when the native library loads, turns the
 * path off ({@code false}) or on ({@code true}) for every pipe of the process; without it the
 * platform's default holds.
 */
public final class SharedMemory {
    static {
        NativeLibrary.loadFromInitializer();
    }

    /** The system property of the process's switch. */
    public static final String PROPERTY = "quenbry.pipes.sharedMemory";

    private SharedMemory() {}

    static native void doSetForName(String name, boolean on) throws IOException;

    static native String doPath(long handle) throws IOException;

    /**
     * Turns the path on or off for the pipes of the full pipe path {@code name} that this process
     * creates or opens from now on; an instance decides when it is made, a client when it opens.
     * The process's switch still holds over it.
     *
     * @throws IOException if {@code name} is no local pipe path, or it cannot be kept
     */
    public static void setForName(String name, boolean on) throws IOException {
        doSetForName(Objects.requireNonNull(name, "name"), on);
    }

    /**
     * Where the bytes of {@code pipe} go now: {@code "ring"} once both ends moved them into
     * shared memory, else a text that begins with the way they take instead and says why.
     */
    public static String pathOf(Pipe pipe) throws IOException {
        long handle = pipe.enter();
        try {
            return doPath(handle);
        } finally {
            pipe.leave();
        }
    }
}
