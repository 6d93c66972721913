package quenbry.pipes;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import org.junit.jupiter.api.Test;

/** One server, many clients at once: nothing lost, reordered or corrupted. */
class ConcurrentClientsTest {
    private static final int CLIENTS = 16;
    private static final int MESSAGES = 1000;
    private static final long BOUND_SECONDS = 120;

    /** Message {@code n} of client {@code id}: its id, its number and a tail derived from both. */
    private static byte[] message(int id, int n) {
        int size = 16 + (n * 37 + id) % 2000;
        ByteBuffer buffer = ByteBuffer.allocate(size);
        buffer.putInt(id).putInt(n).putInt(size).putInt(~n);
        while (buffer.hasRemaining()) {
            buffer.put((byte) (buffer.position() * 31 + id * 7 + n));
        }
        return buffer.array();
    }

    /** Opens the pipe, waiting while its one listening instance is taken by another client. */
    static NamedPipe openWhenFree(String name, PipeMode mode) throws IOException {
        return NamedPipe.open(name, mode, Duration.ofSeconds(BOUND_SECONDS));
    }

    /**
     * Virtual threads of Java 21 and later, reached by reflection since the tests are compiled
     * for Java 11: an executor that starts one for each task, or null before Java 21.
     */
    static ExecutorService virtualThreads() throws ReflectiveOperationException {
        if (Runtime.version().feature() < 21) {
            return null;
        }
        return (ExecutorService)
                Executors.class.getMethod("newVirtualThreadPerTaskExecutor").invoke(null);
    }

    /**
     * A server on platform threads accepts many virtual-thread clients, each of which blocks in
     * a read, and only then writes one byte to each. Blocked in native reads, the clients would
     * hold every carrier and the clients not yet started would never open, so the accepts would
     * never finish. The server runs in a child JVM ({@link FanOutServer}).
     */
    @Test
    void twoThousandVirtualThreadClientsBlockedInReadsHoldNoCarrier() throws Exception {
        ExecutorService virtual = virtualThreads();
        assumeTrue(virtual != null, "virtual threads need Java 21");
        int clients = 2000;
        String name = TestNames.unique("fan-out");
        Process server =
                new ProcessBuilder(
                                System.getProperty("quenbry.pipes.test.java", "java"),
                                "--enable-native-access=ALL-UNNAMED",
                                "-cp",
                                System.getProperty("quenbry.pipes.test.jar")
                                        + java.io.File.pathSeparator
                                        + System.getProperty("quenbry.pipes.test.classes"),
                                FanOutServer.class.getName(),
                                name,
                                String.valueOf(clients))
                        .redirectError(ProcessBuilder.Redirect.INHERIT)
                        .start();
        try {
            java.io.BufferedReader out =
                    new java.io.BufferedReader(
                            new java.io.InputStreamReader(
                                    server.getInputStream(),
                                    java.nio.charset.StandardCharsets.UTF_8));
            Future<String> listening = virtual.submit(out::readLine);
            assertEquals("listening", listening.get(BOUND_SECONDS, TimeUnit.SECONDS));
            List<Future<Integer>> replies = new ArrayList<>();
            for (int c = 0; c < clients; c++) {
                replies.add(
                        virtual.submit(
                                () -> {
                                    try (NamedPipe pipe = openWhenFree(name, PipeMode.STREAM)) {
                                        pipe.setTimeout(Duration.ofSeconds(BOUND_SECONDS));
                                        byte[] one = new byte[1];
                                        return pipe.read(one) == 1 ? one[0] & 0xFF : -1;
                                    }
                                }));
            }
            for (Future<Integer> reply : replies) {
                assertEquals(42, (int) reply.get(BOUND_SECONDS, TimeUnit.SECONDS));
            }
            assertEquals("written", virtual.submit(out::readLine).get(BOUND_SECONDS, TimeUnit.SECONDS));
            assertTrue(server.waitFor(BOUND_SECONDS, TimeUnit.SECONDS), "the server did not end");
            assertEquals(0, server.exitValue());
        } finally {
            server.destroyForcibly();
            virtual.shutdownNow();
            assertTrue(virtual.awaitTermination(BOUND_SECONDS, TimeUnit.SECONDS));
        }
    }

    /**
     * A virtual thread blocked in a read parks, and no thread of the process is inside the read's
     * native method for it; an interrupt does not end the read (as it does not end a platform
     * thread's native call), and the thread's interrupt status is set again when the read
     * returns.
     */
    @Test
    void aVirtualThreadsReadParksWithoutAThreadAndOutlastsAnInterrupt() throws Exception {
        ExecutorService virtual = virtualThreads();
        assumeTrue(virtual != null, "virtual threads need Java 21");
        String name = TestNames.unique("interrupt");
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.MESSAGE);
                NamedPipe client = NamedPipe.open(name, PipeMode.MESSAGE);
                NamedPipe accepted = server.accept()) {
            java.util.concurrent.atomic.AtomicReference<Thread> reader =
                    new java.util.concurrent.atomic.AtomicReference<>();
            Future<String> read =
                    virtual.submit(
                            () -> {
                                reader.set(Thread.currentThread());
                                byte[] buffer = new byte[16];
                                int count = accepted.read(buffer);
                                return count + (Thread.currentThread().isInterrupted() ? " interrupted" : "");
                            });
            awaitParked(reader);
            for (StackTraceElement[] stack : Thread.getAllStackTraces().values()) {
                assertFalse(
                        stack.length > 0 && stack[0].getMethodName().startsWith("doRead"),
                        "a thread is inside the read");
            }
            reader.get().interrupt();
            // The interrupt reaches the parked reader, which parks again on the same read.
            awaitParked(reader);
            assertFalse(read.isDone(), "the interrupt ended the read");
            client.write(new byte[] {1, 2, 3});
            assertEquals("3 interrupted", read.get(BOUND_SECONDS, TimeUnit.SECONDS));
        } finally {
            virtual.shutdownNow();
        }
    }

    /** Waits until the thread has started and is parked, its interrupt status clear. */
    private static void awaitParked(java.util.concurrent.atomic.AtomicReference<Thread> started) {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(BOUND_SECONDS);
        Thread thread;
        while ((thread = started.get()) == null
                || thread.isInterrupted()
                || thread.getState() != Thread.State.WAITING) {
            assertTrue(System.nanoTime() < deadline, "the reader never parked");
            Thread.onSpinWait();
        }
    }

    /**
     * Thousands of connections, each read by a virtual thread that waits for its client, cost
     * the process a bounded number of threads: the carriers and a few service threads, not one
     * thread per waiting read. The count is the kernel's, so threads that the library starts
     * without telling the virtual machine count too. Every read then gets its byte.
     */
    @Test
    void idleVirtualThreadReadsCostABoundedNumberOfThreads() throws Exception {
        ExecutorService virtual = virtualThreads();
        assumeTrue(virtual != null, "virtual threads need Java 21");
        assumeTrue(
                java.nio.file.Files.isReadable(PROCESS_STATUS),
                "the process's thread count is read from " + PROCESS_STATUS);
        // Both ends of every connection are in this process, each with its own descriptors, so
        // the count stays well inside a test machine's descriptor limit.
        int connections = 1000;
        int bound = Runtime.getRuntime().availableProcessors() + 32;
        String name = TestNames.unique("idle");
        List<NamedPipe> clients = new ArrayList<>();
        List<NamedPipe> accepted = new ArrayList<>();
        java.util.Queue<Thread> readers = new java.util.concurrent.ConcurrentLinkedQueue<>();
        List<Future<Integer>> reads = new ArrayList<>();
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.MESSAGE)) {
            long before = processThreads();
            for (int c = 0; c < connections; c++) {
                clients.add(openWhenFree(name, PipeMode.MESSAGE));
                NamedPipe connection = server.accept();
                accepted.add(connection);
                reads.add(
                        virtual.submit(
                                () -> {
                                    readers.add(Thread.currentThread());
                                    byte[] one = new byte[1];
                                    return connection.read(one) == 1 ? one[0] & 0xFF : -1;
                                }));
            }
            awaitAllWaiting(readers, connections);
            long during = processThreads();
            assertTrue(
                    during - before <= bound,
                    (during - before) + " threads more with " + connections
                            + " idle virtual-thread reads; at most " + bound + " expected");
            for (NamedPipe client : clients) {
                client.write(new byte[] {42});
            }
            for (Future<Integer> read : reads) {
                assertEquals(42, (int) read.get(BOUND_SECONDS, TimeUnit.SECONDS));
            }
        } finally {
            for (NamedPipe pipe : accepted) {
                pipe.close();
            }
            for (NamedPipe pipe : clients) {
                pipe.close();
            }
            virtual.shutdownNow();
            assertTrue(virtual.awaitTermination(BOUND_SECONDS, TimeUnit.SECONDS));
        }
    }

    private static final java.nio.file.Path PROCESS_STATUS =
            java.nio.file.Paths.get("/proc/self/status");

    /** The kernel's count of the threads of this process. */
    private static long processThreads() throws IOException {
        for (String line : java.nio.file.Files.readAllLines(PROCESS_STATUS)) {
            if (line.startsWith("Threads:")) {
                return Long.parseLong(line.substring("Threads:".length()).trim());
            }
        }
        throw new AssertionError("no thread count in " + PROCESS_STATUS);
    }

    /** Waits until {@code count} threads have joined {@code threads} and each is parked. */
    private static void awaitAllWaiting(java.util.Queue<Thread> threads, int count)
            throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(BOUND_SECONDS);
        while (threads.size() < count
                || threads.stream().anyMatch(t -> t.getState() != Thread.State.WAITING)) {
            assertTrue(System.nanoTime() < deadline, "the readers never all waited");
            Thread.sleep(1);
        }
    }

    @Test
    void sixteenClientsExchangeAThousandMessagesEach() throws Exception {
        String name = TestNames.unique("many");
        ExecutorService pool = Executors.newCachedThreadPool();
        AtomicLong echoed = new AtomicLong();
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.MESSAGE)) {
            Future<Integer> acceptor =
                    pool.submit(
                            () -> {
                                List<Future<?>> handlers = new ArrayList<>();
                                for (int i = 0; i < CLIENTS; i++) {
                                    NamedPipe connection = server.accept();
                                    handlers.add(
                                            pool.submit(
                                                    () -> {
                                                        try (NamedPipe pipe = connection) {
                                                            byte[] buffer = new byte[4096];
                                                            int count;
                                                            while ((count = pipe.read(buffer)) > 0) {
                                                                pipe.write(buffer, 0, count);
                                                                echoed.incrementAndGet();
                                                            }
                                                        }
                                                        return null;
                                                    }));
                                }
                                for (Future<?> handler : handlers) {
                                    handler.get(BOUND_SECONDS, TimeUnit.SECONDS);
                                }
                                return handlers.size();
                            });
            List<Future<Integer>> clients = new ArrayList<>();
            for (int c = 0; c < CLIENTS; c++) {
                int id = c;
                clients.add(
                        pool.submit(
                                () -> {
                                    try (NamedPipe pipe = openWhenFree(name, PipeMode.MESSAGE)) {
                                        pipe.setTimeout(30_000);
                                        byte[] reply = new byte[4096];
                                        for (int n = 0; n < MESSAGES; n++) {
                                            byte[] sent = message(id, n);
                                            pipe.write(sent);
                                            int count = pipe.read(reply);
                                            assertEquals(sent.length, count, "length of " + n);
                                            for (int i = 0; i < count; i++) {
                                                if (reply[i] != sent[i]) {
                                                    throw new AssertionError(
                                                            "client " + id + " message " + n
                                                                    + " differs at " + i);
                                                }
                                            }
                                        }
                                    }
                                    return MESSAGES;
                                }));
            }
            int total = 0;
            for (Future<Integer> client : clients) {
                total += client.get(BOUND_SECONDS, TimeUnit.SECONDS);
            }
            assertEquals(CLIENTS * MESSAGES, total);
            assertEquals(CLIENTS, (int) acceptor.get(BOUND_SECONDS, TimeUnit.SECONDS));
            assertEquals(CLIENTS * MESSAGES, echoed.get());
        } finally {
            pool.shutdownNow();
            assertTrue(pool.awaitTermination(10, TimeUnit.SECONDS));
        }
    }
}
