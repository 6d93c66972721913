package quenbry.pipes.soak;

import java.io.IOException;
import java.net.SocketTimeoutException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.LinkedBlockingQueue;
import quenbry.pipes.NamedPipe;
import quenbry.pipes.NamedPipeServer;
import quenbry.pipes.PipeMode;

/**
 * The soak's server: a message server on {@code <prefix>-msg} and a stream server on {@code
 * <prefix>-stream}, two accepting threads each, and a fixed pool of connection threads, so that
 * its threads stay as many as they were once it has started. It answers every exchange (see
 * {@link Soak}) until it is killed or sent SIGTERM, and writes its counters to {@code
 * <dir>/stats/<id>} once a second; {@code server.open} there is the count of connections open
 * at that moment.
 *
 * <p>Usage: {@code SoakServer --dir DIR --prefix NAME --id ID}
 */
public final class SoakServer {
    private static final int ACCEPTORS = 2;
    // More than the clients there are at once, with room for connections whose client was just
    // killed and that wait for their end of stream to be read.
    private static final int CONNECTION_THREADS = 96;
    // A connection that stays idle longer than this has lost its client; no client pauses so long.
    private static final int IDLE_TIMEOUT_MS = 60_000;

    private final Soak soak;
    private final ThreadPoolExecutor connections;

    private SoakServer(Soak soak) {
        this.soak = soak;
        connections =
                new ThreadPoolExecutor(
                        CONNECTION_THREADS,
                        CONNECTION_THREADS,
                        0,
                        TimeUnit.SECONDS,
                        new LinkedBlockingQueue<>());
        connections.prestartAllCoreThreads();
    }

    public static void main(String[] args) throws Exception {
        Path dir = Paths.get(Soak.option(args, "dir", null));
        String prefix = Soak.option(args, "prefix", null);
        String id = Soak.option(args, "id", null);
        Soak soak = new Soak(dir.resolve("stats").resolve(id));
        SoakServer server = new SoakServer(soak);
        NamedPipeServer message = NamedPipeServer.create(prefix + "-msg", PipeMode.MESSAGE);
        NamedPipeServer stream = NamedPipeServer.create(prefix + "-stream", PipeMode.STREAM);
        for (NamedPipeServer listener : new NamedPipeServer[] {message, stream}) {
            for (int i = 0; i < ACCEPTORS; i++) {
                Thread acceptor = new Thread(() -> server.acceptLoop(listener), "accept-" + i);
                acceptor.setDaemon(true);
                acceptor.start();
            }
        }
        ScheduledExecutorService writer = Executors.newSingleThreadScheduledExecutor();
        writer.scheduleAtFixedRate(soak::write, 1, 1, TimeUnit.SECONDS);
        Runtime.getRuntime().addShutdownHook(new Thread(soak::write));
        soak.write();
        Files.write(dir.resolve("ready-" + id), new byte[0]);
    }

    private void acceptLoop(NamedPipeServer listener) {
        for (;;) {
            NamedPipe pipe;
            try {
                pipe = listener.accept();
            } catch (IOException e) {
                // The server stays up whatever one accept does; the count shows it.
                soak.count("server.accept_failed");
                System.err.println("soak server: accept failed: " + e);
                continue;
            }
            soak.count("server.connections");
            soak.add("server.open", 1);
            connections.execute(() -> serve(pipe));
        }
    }

    private void serve(NamedPipe pipe) {
        try {
            serveOpen(pipe);
        } finally {
            soak.add("server.open", -1);
        }
    }

    private void serveOpen(NamedPipe pipe) {
        try (pipe) {
            pipe.setTimeout(IDLE_TIMEOUT_MS);
            while (exchange(pipe)) {
                soak.count("server.exchanges");
            }
        } catch (SocketTimeoutException e) {
            soak.count("server.idle_timeouts");
        } catch (IOException e) {
            // A client killed, timed out or closed in the middle: its end is gone.
            soak.count("server.peer_gone");
        } catch (RuntimeException e) {
            soak.count("server.unexpected");
            System.err.println("soak server: " + e);
            e.printStackTrace();
        }
    }

    /** Answers one exchange; false at the end of the stream before a header. */
    private boolean exchange(NamedPipe pipe) throws IOException {
        boolean message = pipe.mode() == PipeMode.MESSAGE;
        byte[] header = new byte[Soak.HEADER + 1];
        if (message) {
            int got = pipe.read(header);
            if (got < 0) {
                return false;
            }
            if (got != Soak.HEADER) {
                throw protocol("header of " + got + " bytes");
            }
        } else if (!readFully(pipe, header, Soak.HEADER, true)) {
            return false;
        }
        var fields = Soak.little(header);
        int magic = fields.getInt();
        int size = fields.getInt();
        int delayField = fields.getInt();
        int crc = fields.getInt();
        int delay = delayField & ~Soak.DELAY_BEFORE_READING;
        boolean delayBeforeReading = (delayField & Soak.DELAY_BEFORE_READING) != 0;
        if (magic != Soak.MAGIC || size < 0 || size > Soak.MAX_PAYLOAD) {
            throw protocol("bad header");
        }
        if (delayBeforeReading) {
            pause(delay);
        }
        byte[] payload = new byte[size + 1];
        int received;
        if (message) {
            // One byte of room more than announced, so that a longer message shows as longer.
            received = pipe.read(payload);
            if (received < 0) {
                throw new IOException("end of stream instead of a payload of " + size);
            }
        } else {
            readFully(pipe, payload, size, false);
            received = size;
        }
        int computed = Soak.crc(payload, 0, received);
        if (received != size || computed != crc) {
            soak.count("server.bad_requests");
        }
        soak.add("server.bytes", received);
        if (!delayBeforeReading) {
            pause(delay);
        }
        byte[] trailer = new byte[Soak.TRAILER];
        Soak.little(trailer).putInt(received).putInt(computed);
        pipe.write(payload, 0, received);
        pipe.write(trailer);
        return true;
    }

    private static void pause(int milliseconds) throws IOException {
        try {
            Thread.sleep(milliseconds);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IOException("interrupted");
        }
    }

    /**
     * Reads exactly {@code length} bytes; false if the stream ends before the first of them and
     * {@code endAllowed}, which is an orderly end between exchanges.
     */
    private static boolean readFully(NamedPipe pipe, byte[] into, int length, boolean endAllowed)
            throws IOException {
        int done = 0;
        while (done < length) {
            int got = pipe.read(into, done, length - done);
            if (got < 0) {
                if (done == 0 && endAllowed) {
                    return false;
                }
                throw new IOException("end of stream after " + done + " of " + length + " bytes");
            }
            done += got;
        }
        return true;
    }

    private IOException protocol(String what) {
        soak.count("server.protocol_errors");
        return new IOException("protocol: " + what);
    }
}
