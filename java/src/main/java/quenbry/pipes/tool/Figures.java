package quenbry.pipes.tool;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.util.Arrays;
import java.util.Locale;
import java.util.concurrent.atomic.AtomicReference;
import quenbry.pipes.NamedPipe;
import quenbry.pipes.PipeMode;

/** The measurements the tool prints: message round trips and stream throughput. */
final class Figures {
    private static final int STREAM_CHUNK = 1 << 16;
    private static final double MIB = 1024.0 * 1024.0;

    private Figures() {}

    /** The byte at {@code position} of the test stream. */
    static byte patternAt(long position) {
        return (byte) (position * 131 + (position >>> 13));
    }

    /**
     * Sends {@code total} bytes of the test stream while reading the echo back in this thread,
     * checks every byte of it and prints the throughput.
     */
    static void stream(NamedPipe pipe, long total, int bufferSize, PrintStream out)
            throws IOException, InterruptedException {
        int chunk = Math.min(bufferSize, STREAM_CHUNK);
        AtomicReference<IOException> failure = new AtomicReference<>();
        Thread writer =
                new Thread(
                        () -> {
                            ByteBuffer buffer = ByteBuffer.allocateDirect(chunk);
                            try {
                                for (long sent = 0; sent < total; ) {
                                    int size = (int) Math.min(chunk, total - sent);
                                    buffer.clear();
                                    for (int i = 0; i < size; i++) {
                                        buffer.put(patternAt(sent + i));
                                    }
                                    buffer.flip();
                                    pipe.write(buffer);
                                    sent += size;
                                }
                            } catch (IOException e) {
                                failure.set(e);
                            }
                        },
                        "stream-writer");
        long start = System.nanoTime();
        writer.start();
        ByteBuffer buffer = ByteBuffer.allocateDirect(chunk);
        long received = 0;
        while (received < total) {
            buffer.clear();
            int count = pipe.read(buffer);
            if (count < 0) {
                throw new IOException(
                        "the server closed the pipe after " + received + " of " + total + " bytes");
            }
            for (int i = 0; i < count; i++) {
                if (buffer.get(i) != patternAt(received + i)) {
                    throw new IOException("echo differs at byte " + (received + i));
                }
            }
            received += count;
        }
        long nanos = System.nanoTime() - start;
        writer.join();
        if (failure.get() != null) {
            throw failure.get();
        }
        double seconds = nanos / 1e9;
        String what =
                pipe.mode() == PipeMode.MESSAGE
                        ? String.format(
                                Locale.ROOT,
                                "message: %.1f MiB sent in messages of at most %d bytes",
                                total / MIB,
                                chunk)
                        : String.format(Locale.ROOT, "stream: %.1f MiB sent", total / MIB);
        out.println(
                String.format(
                        Locale.ROOT,
                        "%s and echoed back intact in %.3f s: %.1f MiB/s each way",
                        what,
                        seconds,
                        total / MIB / seconds));
    }

    /** Times {@code count} round trips of a {@code size}-byte message and prints the figures. */
    static void roundTrips(NamedPipe pipe, int count, int size, PrintStream out)
            throws IOException {
        byte[] message = new byte[size];
        byte[] reply = new byte[Math.max(size, 1)];
        long[] micros = new long[count];
        for (int n = 0; n < count; n++) {
            for (int i = 0; i < size; i++) {
                message[i] = patternAt((long) n * size + i);
            }
            long start = System.nanoTime();
            pipe.write(message);
            int got = PipeTool.readReply(pipe, reply, size);
            micros[n] = (System.nanoTime() - start) / 1000;
            if (got != size || !Arrays.equals(message, 0, size, reply, 0, size)) {
                throw new IOException("reply " + n + " differs from its message");
            }
        }
        long[] sorted = micros.clone();
        Arrays.sort(sorted);
        long sum = 0;
        for (long value : micros) {
            sum += value;
        }
        out.println(
                String.format(
                        Locale.ROOT,
                        "round trips: %d messages of %d bytes, mean %.1f us, median %d us,"
                                + " slowest %d us",
                        count,
                        size,
                        (double) sum / count,
                        sorted[count / 2],
                        sorted[count - 1]));
    }
}
