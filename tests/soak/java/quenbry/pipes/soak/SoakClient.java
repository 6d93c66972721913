package quenbry.pipes.soak;

import java.io.IOException;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.SplittableRandom;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import quenbry.pipes.NamedPipe;
import quenbry.pipes.PipeMode;

/**
 * A soak client process: {@code --threads} threads, each opening connections to the four pipes
 * of the two servers in turn at random and making 1 to 8 exchanges on each, with payloads of 0
 * to 4 MiB, random timeouts, and now and then an exchange with a timeout that must expire (in
 * the write of a payload that the server does not read yet, or in the read of a reply that it
 * holds back) or a close from another thread. It stops when {@code <dir>/stop} exists. While
 * {@code <dir>/pause} exists, holding a generation number G, its threads wait between
 * connections, and once all of them wait it creates {@code <dir>/paused-<id>-G}: the run samples
 * resources at such quiet points, where no connection is open.
 *
 * <p>Every exchange ends under exactly one counter: {@code completed} when the whole reply
 * arrived and matched, {@code fault.timeout} or {@code fault.close} when the fault this client
 * injected hit it, {@code fault.server_kill} when it failed on the server that the run kills
 * while that server was being killed ({@code <dir>/epoch} is odd from just before the kill until
 * the server is gone, and moves on by 2 with each kill), and otherwise {@code lost.*} or {@code
 * corrupted}. Each failure is logged to standard error with its cause.
 *
 * <p>Usage: {@code SoakClient --dir DIR --long NAME --killed NAME --id ID [--threads 8]}
 */
public final class SoakClient {
    private static final int ACTIVE = 0;
    private static final int DONE = 1;
    private static final int CLOSED = 2;

    private final Path dir;
    private final Soak soak;
    private final String[] names;
    // Random payload bytes; an exchange sends a slice of it at a random place.
    private final byte[] pool = new byte[2 * Soak.MAX_PAYLOAD];
    private final ByteBuffer directPool = ByteBuffer.allocateDirect(pool.length);
    private final ScheduledThreadPoolExecutor closers = new ScheduledThreadPoolExecutor(2);
    private final String id;
    private final int threads;
    private final AtomicInteger pausedThreads = new AtomicInteger();

    private SoakClient(
            Path dir,
            Soak soak,
            String[] names,
            long seed,
            String id,
            int threads) {
        this.dir = dir;
        this.id = id;
        this.threads = threads;
        this.soak = soak;
        this.names = names;
        new SplittableRandom(seed).nextBytes(pool);
        directPool.put(pool).clear();
        closers.setRemoveOnCancelPolicy(true);
    }

    public static void main(String[] args) throws Exception {
        Path dir = Paths.get(Soak.option(args, "dir", null));
        String id = Soak.option(args, "id", null);
        String longLived = Soak.option(args, "long", null);
        String killed = Soak.option(args, "killed", null);
        int threads = Integer.parseInt(Soak.option(args, "threads", "8"));
        Soak soak = new Soak(dir.resolve("stats").resolve(id));
        String[] names = {
            longLived + "-msg", longLived + "-stream", killed + "-msg", killed + "-stream"
        };
        SoakClient client = new SoakClient(dir, soak, names, System.nanoTime(), id, threads);
        ScheduledExecutorService writer = Executors.newSingleThreadScheduledExecutor();
        writer.scheduleAtFixedRate(soak::write, 1, 1, TimeUnit.SECONDS);
        List<Thread> workers = new ArrayList<>();
        for (int i = 0; i < threads; i++) {
            long seed = System.nanoTime() + i;
            Thread worker =
                    new Thread(() -> client.work(new SplittableRandom(seed)), "worker-" + i);
            worker.start();
            workers.add(worker);
        }
        for (Thread worker : workers) {
            worker.join();
        }
        writer.shutdownNow();
        client.closers.shutdownNow();
        soak.write();
    }

    private boolean stopping() {
        return Files.exists(dir.resolve("stop"));
    }

    private String pauseGeneration() {
        try {
            return new String(Files.readAllBytes(dir.resolve("pause")), StandardCharsets.US_ASCII)
                    .trim();
        } catch (IOException e) {
            return null;
        }
    }

    /** Waits while the run asks for a quiet point; the last thread to wait reports it. */
    private void pauseIfAsked() {
        String generation = pauseGeneration();
        if (generation == null) {
            return;
        }
        if (pausedThreads.incrementAndGet() == threads) {
            try {
                Files.write(dir.resolve("paused-" + id + "-" + generation), new byte[0]);
            } catch (IOException e) {
                System.err.println("soak client: cannot report the pause: " + e);
            }
        }
        try {
            while (generation.equals(pauseGeneration()) && !stopping()) {
                Thread.sleep(10);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } finally {
            pausedThreads.decrementAndGet();
        }
    }

    /** The kill epoch of the server that the run kills: odd while a kill is under way. */
    private long epoch() {
        try {
            return Long.parseLong(
                    new String(Files.readAllBytes(dir.resolve("epoch")), StandardCharsets.US_ASCII)
                            .trim());
        } catch (IOException | NumberFormatException e) {
            return -1;
        }
    }

    private void work(SplittableRandom random) {
        byte[] received = new byte[Soak.MAX_PAYLOAD + 1];
        ByteBuffer directReceived = ByteBuffer.allocateDirect(Soak.MAX_PAYLOAD + 1);
        while (!stopping()) {
            pauseIfAsked();
            if (stopping()) {
                break;
            }
            int target = random.nextInt(names.length);
            boolean killable = target >= 2;
            PipeMode mode = target % 2 == 0 ? PipeMode.MESSAGE : PipeMode.STREAM;
            long epoch = epoch();
            NamedPipe pipe;
            try {
                pipe = open(names[target], mode, random);
            } catch (IOException e) {
                String counter = killable && killHit(epoch) ? "fault.server_kill" : "lost.open";
                fail(counter, names[target], e);
                continue;
            }
            try (pipe) {
                int exchanges = 1 + random.nextInt(8);
                for (int i = 0; i < exchanges && !stopping(); i++) {
                    if (!exchange(pipe, mode, random, killable, epoch, received, directReceived)) {
                        break;
                    }
                }
            } catch (IOException e) {
                soak.count("client.close_failed");
            }
        }
    }

    private boolean killHit(long epochAtOpen) {
        return epochAtOpen % 2 != 0 || epoch() != epochAtOpen;
    }

    /** Opens, retrying while the server is down or busy, for at most 20 seconds. */
    private NamedPipe open(String name, PipeMode mode, SplittableRandom random) throws IOException {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(20);
        for (;;) {
            try {
                NamedPipe pipe = NamedPipe.open(name, mode);
                soak.count("client.opens");
                return pipe;
            } catch (IOException e) {
                int code = Soak.code(e);
                if ((code != 2 && code != 231) || System.nanoTime() > end) {
                    throw e;
                }
                soak.count(code == 2 ? "client.open_retries_absent" : "client.open_retries_busy");
            }
            try {
                Thread.sleep(1 + random.nextInt(10));
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new IOException("interrupted");
            }
        }
    }

    private static int payloadSize(SplittableRandom random) {
        int size;
        int kind = random.nextInt(100);
        if (kind < 8) {
            int[] edges = {0, 1, 8191, 8192, 8193, 32767, 32768, 65535, 65536, 65537,
                Soak.MAX_PAYLOAD - 1, Soak.MAX_PAYLOAD};
            size = edges[random.nextInt(edges.length)];
        } else if (kind < 15) {
            size = 0;
        } else if (kind < 45) {
            size = 1 + random.nextInt(256);
        } else if (kind < 75) {
            size = 257 + random.nextInt(65536 - 257);
        } else if (kind < 93) {
            size = 65536 + random.nextInt((1 << 20) - 65536);
        } else {
            size = (1 << 20) + random.nextInt(Soak.MAX_PAYLOAD - (1 << 20) + 1);
        }
        return size;
    }

    /** One exchange; false when the connection is over. */
    private boolean exchange(
            NamedPipe pipe,
            PipeMode mode,
            SplittableRandom random,
            boolean killable,
            long epoch,
            byte[] received,
            ByteBuffer directReceived) {
        int faultKind = random.nextInt(100);
        boolean timeoutFault = faultKind < 3;
        boolean closeFault = faultKind >= 3 && faultKind < 6;
        // Half the timeouts stall the payload's write: the server waits before it reads a
        // payload too large for the pipe's buffers. The others stall the reply.
        boolean writeStalls = timeoutFault && random.nextBoolean();
        int size = writeStalls
                ? (1 << 20) + random.nextInt(Soak.MAX_PAYLOAD - (1 << 20) + 1)
                : payloadSize(random);
        int offset = random.nextInt(pool.length - size + 1);
        int crc = Soak.crc(pool, offset, size);
        boolean direct = random.nextBoolean();
        int timeout;
        int delay;
        if (timeoutFault) {
            timeout = 20 + random.nextInt(181);
            // Far beyond the timeout, so that the reply cannot come in time however the
            // scheduler treats either process.
            delay = (timeout + 3000) | (writeStalls ? Soak.DELAY_BEFORE_READING : 0);
        } else {
            timeout = 10_000 + random.nextInt(20_001);
            delay = closeFault ? random.nextInt(31) : 0;
        }
        AtomicInteger state = new AtomicInteger(ACTIVE);
        if (closeFault) {
            closers.schedule(
                    () -> {
                        if (state.compareAndSet(ACTIVE, CLOSED)) {
                            try {
                                pipe.close();
                            } catch (IOException e) {
                                soak.count("client.close_failed");
                            }
                        }
                    },
                    random.nextInt(31),
                    TimeUnit.MILLISECONDS);
        }
        String mismatch;
        boolean writing = true;
        try {
            pipe.setTimeout(timeout);
            byte[] header = new byte[Soak.HEADER];
            Soak.little(header).putInt(Soak.MAGIC).putInt(size).putInt(delay).putInt(crc);
            pipe.write(header);
            if (direct) {
                pipe.write(directPool.duplicate().position(offset).limit(offset + size));
            } else {
                pipe.write(pool, offset, size);
            }
            writing = false;
            byte[] trailer = new byte[Soak.TRAILER + 1];
            if (direct) {
                ByteBuffer into = directReceived.duplicate().clear();
                if (mode == PipeMode.MESSAGE) {
                    into.limit(size + 1);
                    expectMessage(pipe.read(into), size, "echo");
                } else {
                    into.limit(size);
                    while (into.hasRemaining()) {
                        if (pipe.read(into) < 0) {
                            throw endOfStream(into.position(), size, "echo");
                        }
                    }
                }
                into.flip();
                ByteBuffer sent = ByteBuffer.wrap(pool, offset, size);
                mismatch = into.equals(sent) ? null : "echo differs at byte " + into.mismatch(sent);
            } else {
                if (mode == PipeMode.MESSAGE) {
                    expectMessage(pipe.read(received, 0, size + 1), size, "echo");
                } else {
                    readFully(pipe, received, size, "echo");
                }
                int at = Arrays.mismatch(received, 0, size, pool, offset, offset + size);
                mismatch = at < 0 ? null : "echo differs at byte " + at;
            }
            if (mode == PipeMode.MESSAGE) {
                expectMessage(pipe.read(trailer), Soak.TRAILER, "trailer");
            } else {
                readFully(pipe, trailer, Soak.TRAILER, "trailer");
            }
            var fields = Soak.little(trailer);
            int theirSize = fields.getInt();
            int theirCrc = fields.getInt();
            if (mismatch == null && (theirSize != size || theirCrc != crc)) {
                mismatch = "server received " + theirSize + " bytes with CRC " + theirCrc;
            }
        } catch (IOException | RuntimeException e) {
            if (state.getAndSet(DONE) == CLOSED) {
                soak.count("fault.close");
            } else if (timeoutFault && e instanceof SocketTimeoutException) {
                soak.count("fault.timeout");
                soak.count(writing ? "fault.timeout.write" : "fault.timeout.read");
            } else if (killable && killHit(epoch)) {
                soak.count("fault.server_kill");
            } else {
                fail(e instanceof SocketTimeoutException ? "lost.hang" : "lost.error",
                        describe(mode, size, direct), e);
            }
            return false;
        }
        boolean closed = !state.compareAndSet(ACTIVE, DONE);
        if (mismatch != null) {
            fail("corrupted", describe(mode, size, direct) + ": " + mismatch, null);
            return false;
        }
        if (closed) {
            // The close came after the last byte had arrived: the exchange is whole, but the
            // connection is over.
            soak.count("fault.close_after_reply");
            soak.count("completed");
            soak.add("bytes", 2L * size);
            return false;
        }
        if (timeoutFault) {
            fail(
                    "lost.timeout_not_fired",
                    describe(mode, size, direct) + " timeout " + timeout,
                    null);
            return false;
        }
        soak.count("completed");
        soak.add("bytes", 2L * size);
        return true;
    }

    private static String describe(PipeMode mode, int size, boolean direct) {
        return mode + " exchange of " + size + " bytes" + (direct ? " (direct buffers)" : "");
    }

    private static void expectMessage(int got, int size, String what) throws IOException {
        if (got < 0) {
            throw endOfStream(0, size, what);
        }
        if (got != size) {
            throw new IOException(what + " message of " + got + " bytes instead of " + size);
        }
    }

    private static IOException endOfStream(int done, int size, String what) {
        return new IOException(
                "end of stream after " + done + " of " + size + " bytes of the " + what);
    }

    private static void readFully(NamedPipe pipe, byte[] into, int length, String what)
            throws IOException {
        int done = 0;
        while (done < length) {
            int got = pipe.read(into, done, length - done);
            if (got < 0) {
                throw endOfStream(done, length, what);
            }
            done += got;
        }
    }

    private void fail(String counter, String what, Exception cause) {
        soak.count(counter);
        System.err.println(
                "soak client: " + counter + ": " + what + (cause == null ? "" : ": " + cause));
        soak.write();
    }
}
