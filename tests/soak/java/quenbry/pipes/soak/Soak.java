package quenbry.pipes.soak;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.LongAdder;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * What the soak's server and clients share: the wire format of an exchange, the counters and the
 * file they are written to.
 *
 * <p>An exchange: the client sends a 16-byte header (magic, payload size, the delay the server
 * waits before it replies, CRC-32 of the payload) and then the payload; with {@link
 * #DELAY_BEFORE_READING} set in the delay the server waits before it reads the payload instead,
 * so that a large payload stalls its writer; the server sends the
 * payload back and then an 8-byte trailer (the size it received and the CRC-32 it computed). On
 * a message pipe the header, the payload, the echo and the trailer are one message each, so an
 * empty payload is an empty message; on a stream pipe they follow each other in the stream. All
 * numbers are 32-bit little-endian.
 */
final class Soak {
    static final int MAGIC = 0x4B414F53;
    static final int HEADER = 16;
    static final int TRAILER = 8;
    static final int MAX_PAYLOAD = 4 << 20;
    static final int DELAY_BEFORE_READING = 0x80000000;

    private final ConcurrentHashMap<String, LongAdder> counters = new ConcurrentHashMap<>();
    private final Path file;

    Soak(Path file) {
        this.file = file;
    }

    void add(String key, long amount) {
        counters.computeIfAbsent(key, k -> new LongAdder()).add(amount);
    }

    void count(String key) {
        add(key, 1);
    }

    /** Replaces the counter file in one step, so that a reader (or a kill) never sees half. */
    synchronized void write() {
        Map<String, Long> sorted = new TreeMap<>();
        counters.forEach((key, value) -> sorted.put(key, value.sum()));
        StringBuilder text = new StringBuilder();
        sorted.forEach((key, value) -> text.append(key).append(' ').append(value).append('\n'));
        Path temporary = file.resolveSibling(file.getFileName() + ".tmp");
        try {
            Files.write(temporary, text.toString().getBytes(StandardCharsets.US_ASCII));
            Files.move(temporary, file, StandardCopyOption.ATOMIC_MOVE);
        } catch (IOException e) {
            System.err.println("soak: cannot write " + file + ": " + e);
        }
    }

    static ByteBuffer little(byte[] bytes) {
        return ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN);
    }

    static int crc(byte[] bytes, int offset, int length) {
        java.util.zip.CRC32 crc = new java.util.zip.CRC32();
        crc.update(bytes, offset, length);
        return (int) crc.getValue();
    }

    static int crc(ByteBuffer bytes) {
        java.util.zip.CRC32 crc = new java.util.zip.CRC32();
        crc.update(bytes.duplicate());
        return (int) crc.getValue();
    }

    private static final Pattern CODE = Pattern.compile("<(\\d+):");

    /** The Win32 code in a native failure's message, or -1. */
    static int code(IOException e) {
        Matcher m = CODE.matcher(String.valueOf(e.getMessage()));
        return m.find() ? Integer.parseInt(m.group(1)) : -1;
    }

    /** The value of `--name` in the arguments, or the fallback. */
    static String option(String[] args, String name, String fallback) {
        for (int i = 0; i + 1 < args.length; i++) {
            if (args[i].equals("--" + name)) {
                return args[i + 1];
            }
        }
        if (fallback == null) {
            throw new IllegalArgumentException("--" + name + " is required");
        }
        return fallback;
    }
}
