package quenbry.bench;

import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;

/**
 * Phase marks for {@code phase_counter}, which counts system calls and CPU time of the whole
 * process tree between a begin and an end mark. It names two FIFOs in the environment; without
 * them the marks do nothing. Each mark waits for the counter's one-byte answer, so the counters
 * are read while this process stands still.
 */
final class Marks {
    private static FileOutputStream marks;
    private static FileInputStream acks;
    private static boolean opened;

    private Marks() {}

    static void begin() throws IOException {
        send("B\n");
    }

    /** Ends a measured phase of {@code operations} round trips, MiB or connections. */
    static void end(String transport, String benchmark, String variant, double operations,
            int round) throws IOException {
        send("E," + transport + "," + benchmark + "," + variant + "," + operations + "," + round
                + "\n");
    }

    private static synchronized void send(String line) throws IOException {
        if (!opened) {
            opened = true;
            String marksPath = System.getenv("ESKBENCH_MARKS");
            String acksPath = System.getenv("ESKBENCH_ACKS");
            if (marksPath != null && acksPath != null) {
                marks = new FileOutputStream(marksPath);
                acks = new FileInputStream(acksPath);
            }
        }
        if (marks == null) {
            return;
        }
        marks.write(line.getBytes(StandardCharsets.US_ASCII));
        if (acks.read() < 0) {
            throw new IOException("the phase counter went away");
        }
    }
}
