package quenbry.pipes;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.CompletionHandler;
import java.nio.channels.ReadPendingException;
import java.nio.channels.WritePendingException;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Queue;
import java.util.concurrent.CancellationException;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.ValueSource;

/** The asynchronous channel: handlers and futures over the completion engine, and its accept. */
class AsynchronousNamedPipeTest {
    private static final long BOUND_SECONDS = 60;

    /** A server with one connection: its accepted end and the client end, both asynchronous. */
    static final class Pair implements AutoCloseable {
        final NamedPipeServer server;
        final AsynchronousNamedPipe accepted;
        final AsynchronousNamedPipe client;

        Pair(PipeMode mode) throws Exception {
            String name = TestNames.unique("async-channel");
            server = NamedPipeServer.create(name, mode);
            CompletableFuture<AsynchronousNamedPipe> next = server.acceptAsync();
            client = AsynchronousNamedPipe.open(name, mode);
            accepted = next.get(BOUND_SECONDS, TimeUnit.SECONDS);
        }

        @Override
        public void close() throws IOException {
            client.close();
            accepted.close();
            server.close();
        }
    }

    /** The outcome of one operation given to a handler, and how often one came. */
    static final class Handler implements CompletionHandler<Integer, String> {
        final CompletableFuture<Integer> result = new CompletableFuture<>();
        final AtomicInteger calls = new AtomicInteger();
        volatile Thread thread;

        @Override
        public void completed(Integer count, String attachment) {
            calls.incrementAndGet();
            thread = Thread.currentThread();
            result.complete(count);
        }

        @Override
        public void failed(Throwable failure, String attachment) {
            calls.incrementAndGet();
            thread = Thread.currentThread();
            result.completeExceptionally(failure);
        }

        Integer get() throws Exception {
            return result.get(BOUND_SECONDS, TimeUnit.SECONDS);
        }

        Throwable failure() throws Exception {
            ExecutionException e =
                    assertThrows(
                            ExecutionException.class,
                            () -> result.get(BOUND_SECONDS, TimeUnit.SECONDS));
            return e.getCause();
        }
    }

    private static <T> T await(Future<T> future) throws Exception {
        return future.get(BOUND_SECONDS, TimeUnit.SECONDS);
    }

    private static ByteBuffer bytes(String text) {
        return ByteBuffer.wrap(text.getBytes(StandardCharsets.UTF_8));
    }

    private static String text(ByteBuffer buffer) {
        ByteBuffer done = buffer.duplicate();
        done.flip();
        return StandardCharsets.UTF_8.decode(done).toString();
    }

    /**
     * One connection's echo, every step started from the completion of the one before: the
     * server end reads and writes back until the end of the stream; the client writes each
     * round's text and reads the reply whole, then closes.
     */
    static final class EchoServer implements CompletionHandler<Integer, ByteBuffer> {
        private final AsynchronousNamedPipe pipe;
        private boolean writing;

        EchoServer(AsynchronousNamedPipe pipe) {
            this.pipe = pipe;
        }

        void start() {
            ByteBuffer buffer = ByteBuffer.allocate(256);
            pipe.read(buffer, buffer, this);
        }

        @Override
        public void completed(Integer count, ByteBuffer buffer) {
            if (!writing) {
                if (count < 0) {
                    closeQuietly(pipe);
                    return;
                }
                buffer.flip();
                writing = true;
                pipe.write(buffer, buffer, this);
            } else if (buffer.hasRemaining()) {
                pipe.write(buffer, buffer, this);
            } else {
                writing = false;
                buffer.clear();
                pipe.read(buffer, buffer, this);
            }
        }

        @Override
        public void failed(Throwable failure, ByteBuffer buffer) {
            closeQuietly(pipe);
        }
    }

    static final class EchoClient implements CompletionHandler<Integer, Void> {
        private final AsynchronousNamedPipe pipe;
        private final int index;
        private final int rounds;
        private final CountDownLatch done;
        private final Queue<String> problems;
        private int round;
        private ByteBuffer out;
        private ByteBuffer in;
        private boolean reading;

        EchoClient(
                AsynchronousNamedPipe pipe,
                int index,
                int rounds,
                CountDownLatch done,
                Queue<String> problems) {
            this.pipe = pipe;
            this.index = index;
            this.rounds = rounds;
            this.done = done;
            this.problems = problems;
        }

        private String expected() {
            return "client " + index + " round " + round;
        }

        void next() {
            if (round == rounds) {
                closeQuietly(pipe);
                done.countDown();
                return;
            }
            out = bytes(expected());
            in = ByteBuffer.allocate(out.remaining());
            reading = false;
            pipe.write(out, null, this);
        }

        @Override
        public void completed(Integer count, Void unused) {
            if (!reading) {
                if (out.hasRemaining()) {
                    problems.add(index + ": a write left " + out.remaining() + " bytes");
                }
                reading = true;
                pipe.read(in, null, this);
                return;
            }
            if (count < 0) {
                fail("the echo ended early");
                return;
            }
            if (in.hasRemaining()) {
                pipe.read(in, null, this);
                return;
            }
            if (!text(in).equals(expected())) {
                fail("echo " + text(in));
                return;
            }
            round++;
            next();
        }

        @Override
        public void failed(Throwable failure, Void unused) {
            fail(failure.toString());
        }

        private void fail(String problem) {
            problems.add(index + ": " + problem);
            closeQuietly(pipe);
            done.countDown();
        }
    }

    private static void closeQuietly(AsynchronousNamedPipe pipe) {
        try {
            pipe.close();
        } catch (IOException ignored) {
            // Only the test's own bookkeeping follows.
        }
    }

    private static int threads() {
        return ManagementFactory.getThreadMXBean().getThreadCount();
    }

    /**
     * Hundreds of connections echo through handlers alone: every client and every server end
     * waits without a thread, so the process gains a handful of threads, not one per
     * connection.
     */
    @ParameterizedTest
    @EnumSource(PipeMode.class)
    void anEchoOverHundredsOfConnectionsHoldsNoThreadPerConnection(PipeMode mode)
            throws Exception {
        int connections = 300;
        int rounds = 3;
        String name = TestNames.unique("async-echo");
        int before = threads();
        try (NamedPipeServer server =
                NamedPipeServer.builder(name, mode).backlog(64).create()) {
            List<CompletableFuture<Void>> served = new ArrayList<>();
            for (int i = 0; i < connections; i++) {
                served.add(server.acceptAsync().thenAccept(pipe -> new EchoServer(pipe).start()));
            }
            List<CompletableFuture<AsynchronousNamedPipe>> opens = new ArrayList<>();
            for (int i = 0; i < connections; i++) {
                opens.add(
                        AsynchronousNamedPipe.openAsync(
                                name, mode, Duration.ofSeconds(BOUND_SECONDS)));
            }
            CompletableFuture.allOf(opens.toArray(new CompletableFuture<?>[0]))
                    .get(BOUND_SECONDS, TimeUnit.SECONDS);
            CompletableFuture.allOf(served.toArray(new CompletableFuture<?>[0]))
                    .get(BOUND_SECONDS, TimeUnit.SECONDS);
            // Every connection is open and idle, each server end with its read outstanding.
            int idle = threads();
            CountDownLatch done = new CountDownLatch(connections);
            Queue<String> problems = new ConcurrentLinkedQueue<>();
            for (int i = 0; i < connections; i++) {
                new EchoClient(opens.get(i).get(), i, rounds, done, problems).next();
            }
            assertTrue(done.await(BOUND_SECONDS, TimeUnit.SECONDS), done.getCount() + " left");
            int after = threads();
            assertEquals(List.of(), new ArrayList<>(problems));
            // The engine's threads, the server's acceptor, the JDK's timer: a handful, where a
            // thread per waiting call would be one per connection.
            System.out.println(
                    mode + " echo: threads " + before + " before, " + idle + " with "
                            + connections + " idle connections, " + after + " after");
            assertTrue(
                    idle - before < 40,
                    connections + " idle connections took " + (idle - before) + " threads");
            assertTrue(after - before < 40, "the echo took " + (after - before) + " threads");
        }
    }

    @ParameterizedTest(name = "direct buffer: {0}")
    @ValueSource(booleans = {false, true})
    void aMessageLongerThanTheReadArrivesInPartsThatSayWhetherItEnded(boolean direct)
            throws Exception {
        try (Pair pair = new Pair(PipeMode.MESSAGE)) {
            byte[] message = new byte[100];
            for (int i = 0; i < message.length; i++) {
                message[i] = (byte) (i + 1);
            }
            assertEquals(100, await(pair.client.write(ByteBuffer.wrap(message))));
            ByteBuffer into = direct ? ByteBuffer.allocateDirect(100) : ByteBuffer.allocate(100);
            into.limit(64);
            assertEquals(64, pair.accepted.read(into).get(BOUND_SECONDS, TimeUnit.SECONDS));
            assertFalse(pair.accepted.isMessageComplete());
            assertEquals(64, into.position());
            into.limit(100);
            assertEquals(36, pair.accepted.read(into).get(BOUND_SECONDS, TimeUnit.SECONDS));
            assertTrue(pair.accepted.isMessageComplete());
            byte[] got = new byte[100];
            into.flip();
            into.get(got);
            assertArrayEquals(message, got);

            // An empty buffer of a message pipe writes an empty message, read as 0.
            assertEquals(0, await(pair.client.write(ByteBuffer.allocate(0))));
            assertEquals(0, await(pair.accepted.read(ByteBuffer.allocate(8))));
            assertTrue(pair.accepted.isMessageComplete());
        }
    }

    /**
     * Closing an end with a read and a write outstanding ends both with
     * AsynchronousCloseException, once each; the other end reads to the end of the stream, and
     * later operations on the closed end fail with ClosedChannelException.
     */
    @ParameterizedTest(name = "close the client end: {0}")
    @ValueSource(booleans = {false, true})
    void closeEndsOutstandingReadsAndWritesOnEitherEnd(boolean closeClient) throws Exception {
        try (Pair pair = new Pair(PipeMode.STREAM)) {
            AsynchronousNamedPipe closing = closeClient ? pair.client : pair.accepted;
            AsynchronousNamedPipe other = closeClient ? pair.accepted : pair.client;
            Handler read = new Handler();
            closing.read(ByteBuffer.allocate(16), "read", read);
            Handler write = new Handler();
            // More than the pipe's buffers hold, so that the write waits for the other end.
            closing.write(ByteBuffer.allocateDirect(4 << 20), "write", write);
            assertThrows(ReadPendingException.class, () -> closing.read(ByteBuffer.allocate(1)));
            assertThrows(WritePendingException.class, () -> closing.write(bytes("x")));
            closing.close();
            assertInstanceOf(AsynchronousCloseException.class, read.failure());
            assertInstanceOf(AsynchronousCloseException.class, write.failure());
            assertFalse(closing.isOpen());

            ByteBuffer drain = ByteBuffer.allocate(1 << 16);
            int count;
            do {
                drain.clear();
                count = other.read(drain).get(BOUND_SECONDS, TimeUnit.SECONDS);
            } while (count >= 0);

            Handler late = new Handler();
            closing.read(ByteBuffer.allocate(1), "late", late);
            assertInstanceOf(ClosedChannelException.class, late.failure());
            assertEquals(1, read.calls.get());
            assertEquals(1, write.calls.get());
            assertEquals(1, late.calls.get());
        }
    }

    /**
     * A close racing the bytes of an outstanding read: its handler runs once, with the byte in
     * the buffer or with AsynchronousCloseException.
     */
    @Test
    void aCloseRacingAReadReportsItOnce() throws Exception {
        int completed = 0;
        for (int round = 0; round < 50; round++) {
            try (Pair pair = new Pair(PipeMode.STREAM)) {
                Handler read = new Handler();
                ByteBuffer into = ByteBuffer.allocate(1);
                pair.accepted.read(into, "race", read);
                // Half the rounds write just before the close, the others from another thread
                // as the close comes, so that both outcomes occur.
                if (round % 2 == 0) {
                    pair.client.write(bytes("z"));
                    pair.accepted.close();
                } else {
                    CompletableFuture<Future<Integer>> sent =
                            CompletableFuture.supplyAsync(() -> pair.client.write(bytes("z")));
                    pair.accepted.close();
                    sent.get(BOUND_SECONDS, TimeUnit.SECONDS);
                }
                try {
                    assertEquals(1, read.get());
                    assertEquals("z", text(into));
                    completed++;
                } catch (ExecutionException e) {
                    assertInstanceOf(AsynchronousCloseException.class, e.getCause());
                    assertEquals(0, into.position());
                }
                assertEquals(1, read.calls.get());
            }
        }
        System.out.println("close race: " + completed + " of 50 reads completed");
    }

    /**
     * Future.cancel racing the bytes: nothing is lost and nothing read twice. Either the
     * cancelled read took no byte and the next read gets it, or it took the byte, which is in
     * its buffer, and further reads are refused.
     */
    @Test
    void aCancelRacingAReadLosesNothing() throws Exception {
        int refused = 0;
        for (int round = 0; round < 50; round++) {
            try (Pair pair = new Pair(PipeMode.STREAM)) {
                ByteBuffer into = ByteBuffer.allocate(1);
                Future<Integer> read = pair.accepted.read(into);
                pair.client.write(bytes("c")).get(BOUND_SECONDS, TimeUnit.SECONDS);
                boolean cancelled = read.cancel(false);
                if (!cancelled) {
                    assertEquals(1, read.get(BOUND_SECONDS, TimeUnit.SECONDS));
                    assertEquals("c", text(into));
                    continue;
                }
                assertThrows(CancellationException.class, read::get);
                // The cancelled read's outcome may still be on its way; until then a read is
                // refused as pending.
                ByteBuffer next = ByteBuffer.allocate(1);
                long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(BOUND_SECONDS);
                while (true) {
                    try {
                        Future<Integer> probe = pair.accepted.read(next);
                        assertEquals(0, into.position(), "the cancelled read took no byte");
                        assertEquals(1, probe.get(BOUND_SECONDS, TimeUnit.SECONDS));
                        assertEquals("c", text(next));
                        break;
                    } catch (ReadPendingException pending) {
                        assertTrue(System.nanoTime() < deadline, "the cancelled read never ended");
                        Thread.onSpinWait();
                    } catch (IllegalStateException killed) {
                        // The byte arrived in the cancelled read's buffer as it ended.
                        assertEquals("c", text(into));
                        refused++;
                        break;
                    }
                }
            }
        }
        System.out.println("cancel race: " + refused + " of 50 cancelled reads took their byte");
    }

    /**
     * A handler that throws: the failure goes to the thread's uncaught-exception handler, and
     * the channel and the engine go on.
     */
    @Test
    void aHandlerThatThrowsLeavesTheChannelAndTheEngineWorking() throws Exception {
        Thread.UncaughtExceptionHandler previous = Thread.getDefaultUncaughtExceptionHandler();
        AtomicReference<Throwable> reported = new AtomicReference<>();
        CountDownLatch seen = new CountDownLatch(1);
        Thread.setDefaultUncaughtExceptionHandler(
                (thread, thrown) -> {
                    reported.set(thrown);
                    seen.countDown();
                });
        try (Pair pair = new Pair(PipeMode.MESSAGE)) {
            pair.accepted.read(
                    ByteBuffer.allocate(16),
                    null,
                    new CompletionHandler<Integer, Void>() {
                        @Override
                        public void completed(Integer count, Void unused) {
                            throw new IllegalStateException("handler fails");
                        }

                        @Override
                        public void failed(Throwable failure, Void unused) {}
                    });
            pair.client.write(bytes("one")).get(BOUND_SECONDS, TimeUnit.SECONDS);
            assertTrue(seen.await(BOUND_SECONDS, TimeUnit.SECONDS));
            assertEquals("handler fails", reported.get().getMessage());
            for (int i = 0; i < 3; i++) {
                pair.client.write(bytes("next " + i)).get(BOUND_SECONDS, TimeUnit.SECONDS);
                Handler next = new Handler();
                ByteBuffer into = ByteBuffer.allocate(16);
                pair.accepted.read(into, "next", next);
                assertEquals(6, next.get());
                assertEquals("next " + i, text(into));
            }
        } finally {
            Thread.setDefaultUncaughtExceptionHandler(previous);
        }
    }

    @Test
    void handlersRunOnTheEnginesDaemonThreadsOrOnTheExecutorGiven() throws Exception {
        ExecutorService executor = Executors.newSingleThreadExecutor();
        try (Pair pair = new Pair(PipeMode.STREAM)) {
            Thread executorThread = executor.submit(Thread::currentThread).get();
            String name = pair.server.name();
            CompletableFuture<AsynchronousNamedPipe> next = pair.server.acceptAsync(executor);
            try (AsynchronousNamedPipe client = AsynchronousNamedPipe.open(name, PipeMode.STREAM);
                    AsynchronousNamedPipe accepted = next.get(BOUND_SECONDS, TimeUnit.SECONDS)) {
                Handler onEngine = new Handler();
                client.read(ByteBuffer.allocate(4), "engine", onEngine);
                Handler onExecutor = new Handler();
                accepted.read(ByteBuffer.allocate(4), "executor", onExecutor);
                accepted.write(bytes("ping")).get(BOUND_SECONDS, TimeUnit.SECONDS);
                client.write(bytes("pong")).get(BOUND_SECONDS, TimeUnit.SECONDS);
                assertEquals(4, onEngine.get());
                assertEquals(4, onExecutor.get());
                assertTrue(onEngine.thread.isDaemon());
                assertNotEquals(Thread.currentThread(), onEngine.thread);
                assertSame(executorThread, onExecutor.thread);
            }
        } finally {
            executor.shutdownNow();
        }
    }

    @Test
    void aReadOnlyBufferIsRefusedAndAClosedChannelFailsWithClosedChannelException()
            throws Exception {
        Pair pair = new Pair(PipeMode.STREAM);
        pair.close();
        assertThrows(
                IllegalArgumentException.class,
                () -> pair.client.read(ByteBuffer.allocate(4).asReadOnlyBuffer()));
        ExecutionException read =
                assertThrows(
                        ExecutionException.class,
                        () -> pair.client.read(ByteBuffer.allocate(4)).get());
        assertInstanceOf(ClosedChannelException.class, read.getCause());
        ExecutionException write =
                assertThrows(ExecutionException.class, () -> pair.client.write(bytes("x")).get());
        assertInstanceOf(ClosedChannelException.class, write.getCause());
    }

    /** The waiting open: it connects once a server comes, and gives up when the time is up. */
    @Test
    void theWaitingOpenConnectsWhenAServerComesAndTimesOutWithTheLastFailure() throws Exception {
        String name = TestNames.unique("async-open");
        CompletableFuture<AsynchronousNamedPipe> waiting =
                AsynchronousNamedPipe.openAsync(name, PipeMode.MESSAGE, Duration.ZERO);
        assertFalse(waiting.isDone(), "nobody serves the name yet");
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.MESSAGE)) {
            CompletableFuture<AsynchronousNamedPipe> accepted = server.acceptAsync();
            try (AsynchronousNamedPipe client = waiting.get(BOUND_SECONDS, TimeUnit.SECONDS);
                    AsynchronousNamedPipe served = accepted.get(BOUND_SECONDS, TimeUnit.SECONDS)) {
                assertEquals(PipeMode.MESSAGE, client.mode());
                client.write(bytes("hi")).get(BOUND_SECONDS, TimeUnit.SECONDS);
                ByteBuffer into = ByteBuffer.allocate(8);
                assertEquals(2, served.read(into).get(BOUND_SECONDS, TimeUnit.SECONDS));
            }
        }

        ExecutionException late =
                assertThrows(
                        ExecutionException.class,
                        () ->
                                AsynchronousNamedPipe.openAsync(
                                                TestNames.unique("nobody"),
                                                PipeMode.STREAM,
                                                Duration.ofMillis(50))
                                        .get(BOUND_SECONDS, TimeUnit.SECONDS));
        assertInstanceOf(SocketTimeoutException.class, late.getCause());
        assertInstanceOf(NoSuchPipeException.class, late.getCause().getCause());
        assertThrows(
                IllegalArgumentException.class,
                () ->
                        AsynchronousNamedPipe.openAsync(
                                name, PipeMode.STREAM, Duration.ofMillis(-1)));
    }

    /**
     * Asynchronous accepts are served in the order asked for; a cancelled one's client goes to
     * the next; closing the server fails those still waiting, and an accept of a closed server
     * fails at once.
     */
    @Test
    void acceptsAreServedInOrderAndCloseFailsThoseWaiting() throws Exception {
        String name = TestNames.unique("async-accept");
        NamedPipeServer server = NamedPipeServer.create(name, PipeMode.STREAM);
        try {
            CompletableFuture<AsynchronousNamedPipe> first = server.acceptAsync();
            CompletableFuture<AsynchronousNamedPipe> cancelled = server.acceptAsync();
            CompletableFuture<AsynchronousNamedPipe> second = server.acceptAsync();
            CompletableFuture<AsynchronousNamedPipe> unserved = server.acceptAsync();
            assertTrue(cancelled.cancel(false));
            List<AsynchronousNamedPipe> clients = new ArrayList<>();
            for (String text : new String[] {"first", "second"}) {
                AsynchronousNamedPipe client = AsynchronousNamedPipe.open(name, PipeMode.STREAM);
                clients.add(client);
                client.write(bytes(text)).get(BOUND_SECONDS, TimeUnit.SECONDS);
                CompletableFuture<AsynchronousNamedPipe> served =
                        text.equals("first") ? first : second;
                ByteBuffer into = ByteBuffer.allocate(text.length());
                AsynchronousNamedPipe accepted = served.get(BOUND_SECONDS, TimeUnit.SECONDS);
                assertEquals(text.length(), await(accepted.read(into)));
                assertEquals(text, text(into));
                accepted.close();
            }
            assertFalse(unserved.isDone());
            server.close();
            ExecutionException closed =
                    assertThrows(
                            ExecutionException.class,
                            () -> unserved.get(BOUND_SECONDS, TimeUnit.SECONDS));
            assertInstanceOf(AsynchronousCloseException.class, closed.getCause());
            ExecutionException after =
                    assertThrows(
                            ExecutionException.class,
                            () -> server.acceptAsync().get(BOUND_SECONDS, TimeUnit.SECONDS));
            assertInstanceOf(ClosedChannelException.class, after.getCause());
            for (AsynchronousNamedPipe client : clients) {
                client.close();
            }
        } finally {
            server.close();
        }
    }
}
