package quenbry.pipes;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.Channels;
import java.nio.channels.ClosedChannelException;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Executor;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.function.IntSupplier;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.ThrowingSupplier;

/** The public API: modes, buffers, streams, channels, timeouts, closing and cleaning up. */
class NamedPipeTest {
    private static final Duration BOUND = Duration.ofSeconds(20);

    private NamedPipeServer server;
    private NamedPipe client;
    private NamedPipe accepted;

    private void connect(PipeMode mode) throws IOException {
        String name = TestNames.unique("api");
        server = NamedPipeServer.create(name, mode);
        client = NamedPipe.open(name, mode);
        accepted = bounded(server::accept);
    }

    @AfterEach
    void closeAll() throws IOException {
        for (AutoCloseable closeable : new AutoCloseable[] {client, accepted, server}) {
            if (closeable != null) {
                try {
                    closeable.close();
                } catch (Exception e) {
                    throw new IOException(e);
                }
            }
        }
    }

    /**
     * The threads that the calls under test run on, and the threads that block in them for
     * another thread to end: platform threads here, virtual threads in {@link
     * NamedPipeOnVirtualThreadsTest}, which runs every test of this class again.
     */
    Executor callThreads() {
        return command -> {
            Thread thread = new Thread(command);
            thread.setDaemon(true);
            thread.start();
        };
    }

    /** Runs {@code call} on a call thread and waits for it, bounded; throws what it threw. */
    private <T> T bounded(ThrowingSupplier<T> call) {
        CompletableFuture<T> result = new CompletableFuture<>();
        callThreads()
                .execute(
                        () -> {
                            try {
                                result.complete(call.get());
                            } catch (Throwable e) {
                                result.completeExceptionally(e);
                            }
                        });
        try {
            return result.get(BOUND.toSeconds(), TimeUnit.SECONDS);
        } catch (ExecutionException e) {
            throw NamedPipeTest.<RuntimeException>rethrow(e.getCause());
        } catch (TimeoutException | InterruptedException e) {
            return fail("execution timed out after " + BOUND.toMillis() + " ms", e);
        }
    }

    /** Throws {@code e} as it is, checked or not, as the call under test threw it. */
    @SuppressWarnings("unchecked")
    private static <E extends Throwable> E rethrow(Throwable e) throws E {
        throw (E) e;
    }

    /** Waits, bounded, for a call that another thread is expected to end. */
    private static <T> T await(CompletableFuture<T> future) throws Exception {
        try {
            return future.get(BOUND.toSeconds(), TimeUnit.SECONDS);
        } catch (ExecutionException e) {
            throw (Exception) e.getCause();
        }
    }

    /** A call on a pipe, made on another thread by {@link #inBackground}. */
    private interface PipeCall {
        void run() throws IOException;
    }

    /** Runs {@code call} on another thread; its failure completes the future exceptionally. */
    private CompletableFuture<Void> inBackground(PipeCall call) {
        return CompletableFuture.runAsync(
                () -> {
                    try {
                        call.run();
                    } catch (IOException e) {
                        throw new RuntimeException(e);
                    }
                },
                callThreads());
    }

    /** Lets a call started on another thread reach its blocking point. */
    private static void settle() throws InterruptedException {
        Thread.sleep(200);
    }

    /**
     * Waits until {@code calls} calls have begun on the end or server that {@code inFlight}
     * counts, so that a close after it comes while they are under way.
     */
    private static void awaitCallsInFlight(IntSupplier inFlight, int calls) {
        long deadline = System.nanoTime() + BOUND.toNanos();
        while (inFlight.getAsInt() < calls) {
            assertTrue(System.nanoTime() < deadline, "the calls did not begin");
            Thread.yield();
        }
    }

    @Test
    void shortNamesGetThePrefixAndFullPathsStayAsTheyAre() {
        String[][] rows = {
            {"demo", "\\\\.\\pipe\\demo", "a short name gets the local prefix"},
            {"a\\b", "\\\\.\\pipe\\a\\b", "a backslash inside a short name stays"},
            {"\\\\.\\PIPE\\Demo", "\\\\.\\PIPE\\Demo", "the local prefix in any case"},
            {"\\\\otherhost\\pipe\\x", "\\\\otherhost\\pipe\\x", "another machine's pipe"},
        };
        for (String[] row : rows) {
            assertEquals(row[1], NamedPipe.path(row[0]), row[2]);
        }
        String[][] refused = {
            {"", "empty pipe name"},
            {"\\\\.\\pipe\\", "empty pipe name"},
            {"\\\\.\\Pipe\\", "empty pipe name"},
            {"a\0b", "pipe name contains NUL"},
            {"\\\\.\\pipe\\a\0b", "pipe name contains NUL"},
        };
        for (String[] row : refused) {
            assertEquals(
                    row[1],
                    assertThrows(IllegalArgumentException.class, () -> NamedPipe.path(row[0]))
                            .getMessage());
        }
        assertThrows(NullPointerException.class, () -> NamedPipe.path(null));
        // The checks come before anything reaches the native side.
        assertEquals(
                "pipe name contains NUL",
                assertThrows(
                                IllegalArgumentException.class,
                                () -> NamedPipeServer.create("x\0y", PipeMode.STREAM))
                        .getMessage());
    }

    @Test
    void aRemotePathReachesTheSystemAsGiven() {
        String remote = "\\\\otherhost\\pipe\\qp-remote";
        // Not a failure that a wait can cure, so it comes at once despite the long wait.
        IOException e =
                assertThrows(
                        IOException.class,
                        () ->
                                bounded(
                                        () ->
                                                NamedPipe.open(
                                                        remote,
                                                        PipeMode.STREAM,
                                                        Duration.ofMinutes(10))));
        assertTrue(e.getMessage().startsWith("CreateFile('" + remote + "') failed <"), e.getMessage());
    }

    @Test
    void aMessageLongerThanTheReadArrivesInPiecesWithNothingLost() throws Exception {
        connect(PipeMode.MESSAGE);
        byte[] message = new byte[100];
        for (int i = 0; i < message.length; i++) {
            message[i] = (byte) (i * 13 + 1);
        }
        client.write(message);
        client.write("next".getBytes(StandardCharsets.US_ASCII));
        byte[] piece = new byte[10];
        java.io.ByteArrayOutputStream joined = new java.io.ByteArrayOutputStream();
        for (int n = 0; n < 10; n++) {
            assertEquals(10, bounded(() -> accepted.read(piece)));
            assertEquals(n == 9, accepted.isMessageComplete(), "after piece " + n);
            assertTrue(accepted.isOpen());
            joined.write(piece);
        }
        assertArrayEquals(message, joined.toByteArray());
        byte[] room = new byte[1000];
        assertEquals(4, bounded(() -> accepted.read(room)), "the next message is whole");
        assertTrue(accepted.isMessageComplete());

        // Direct and heap buffers advance by each part; readMessage takes the rest of a message
        // whose first part an earlier read took, and whole messages of any length.
        client.write(message);
        ByteBuffer direct = ByteBuffer.allocateDirect(30);
        assertEquals(30, bounded(() -> accepted.read(direct)));
        assertFalse(accepted.isMessageComplete());
        assertEquals(30, direct.position());
        ByteBuffer heap = ByteBuffer.allocate(30);
        assertEquals(30, bounded(() -> accepted.read(heap)));
        assertFalse(accepted.isMessageComplete());
        byte[] rest = bounded(() -> accepted.readMessage());
        assertTrue(accepted.isMessageComplete());
        assertArrayEquals(java.util.Arrays.copyOfRange(message, 60, 100), rest);
        byte[] large = new byte[3 << 20];
        for (int i = 0; i < large.length; i++) {
            large[i] = (byte) (i ^ (i >>> 9));
        }
        CompletableFuture<Void> writer =
                inBackground(() -> client.write(large));
        assertArrayEquals(large, bounded(() -> accepted.readMessage()));
        await(writer);
        assertThrows(IllegalStateException.class, () -> new NamedPipe(null, PipeMode.STREAM).readMessage());
    }

    @Test
    void aStreamWriteThatFailsPartWayLeavesThePositionPastWhatWentOut() throws Exception {
        connect(PipeMode.STREAM);
        int read = 1 << 20;
        for (boolean direct : new boolean[] {true, false}) {
            ByteBuffer data =
                    direct ? ByteBuffer.allocateDirect(16 << 20) : ByteBuffer.allocate(16 << 20);
            data.position(100);
            CompletableFuture<Void> writer =
                    inBackground(() -> client.write(data));
            // The reader takes a part, then goes away while the write is still under way.
            byte[] sink = new byte[65536];
            int got = 0;
            while (got < read) {
                int want = Math.min(sink.length, read - got);
                got += bounded(() -> accepted.read(sink, 0, want));
            }
            accepted.close();
            Exception e = assertThrows(Exception.class, () -> await(writer));
            assertTrue(e.getCause() instanceof IOException, e.toString());
            // Everything the reader got went out before the failed piece, which holds at most 64
            // KiB; the buffer never reached its end.
            int position = data.position();
            assertTrue(position >= 100 + read - 65536 && position < data.limit(),
                    (direct ? "direct" : "heap") + " position " + position);
            closeAll();
            connect(PipeMode.STREAM);
        }
    }

    @Test
    void anEmptyMessageIsAMessageAndOnlyTheClosedPeerEndsTheStream() throws Exception {
        connect(PipeMode.MESSAGE);
        client.write(new byte[0]);
        client.write("two".getBytes(StandardCharsets.US_ASCII));
        assertEquals(0, client.write(ByteBuffer.allocateDirect(0)));
        client.write("three".getBytes(StandardCharsets.US_ASCII));
        assertEquals(0, client.write(ByteBuffer.allocate(8).position(8)));
        client.getOutputStream().write(new byte[4], 2, 0);
        client.write("four".getBytes(StandardCharsets.US_ASCII));
        byte[] buffer = new byte[8];
        assertEquals(0, bounded(() -> accepted.read(buffer)));
        assertTrue(accepted.isOpen());
        assertEquals(3, bounded(() -> accepted.read(buffer)));
        assertEquals(0, bounded(() -> accepted.read(ByteBuffer.allocateDirect(8))));
        assertEquals(5, bounded(() -> accepted.read(ByteBuffer.allocate(8))));
        assertArrayEquals(new byte[0], bounded(() -> accepted.readMessage()));
        // The stream view has no boundaries: it skips the empty message and reads on.
        InputStream in = accepted.getInputStream();
        assertEquals(4, bounded(() -> in.read(buffer)));
        assertEquals("four", new String(buffer, 0, 4, StandardCharsets.US_ASCII));
        client.write(new byte[0]);
        client.write(new byte[] {9});
        assertEquals(9, bounded(() -> in.read()));
        client.write(new byte[0]);
        client.close();
        assertEquals(-1, bounded(() -> in.read()));
        assertEquals(-1, bounded(() -> accepted.read(buffer)));
        assertEquals(null, bounded(() -> accepted.readMessage()));
    }

    @Test
    void openWithAWaitConnectsOnceTheServerExistsOrAnInstanceFrees() throws Exception {
        String name = TestNames.unique("wait");
        CompletableFuture<NamedPipe> early = openInBackground(name);
        // The client pauses between two attempts only after one has found no server.
        awaitWaiting(early);
        server = NamedPipeServer.builder(name, PipeMode.MESSAGE).backlog(1).create();
        client = await(early);
        // The one listening instance is now taken until the server accepts this client.
        CompletableFuture<NamedPipe> second = openInBackground(name);
        awaitWaiting(second);
        assertFalse(second.isDone());
        accepted = bounded(server::accept);
        NamedPipe other = await(second);
        try (NamedPipe otherAccepted = bounded(server::accept)) {
            other.write("hi".getBytes(StandardCharsets.US_ASCII));
            assertEquals(2, bounded(() -> otherAccepted.read(new byte[4])));
        } finally {
            other.close();
        }
    }

    @Test
    void openWithAWaitTimesOutWithTheLastFailureAsItsCause() {
        String name = TestNames.unique("never");
        long start = System.nanoTime();
        SocketTimeoutException e =
                assertThrows(
                        SocketTimeoutException.class,
                        () ->
                                bounded(
                                        () ->
                                                NamedPipe.open(
                                                        name,
                                                        PipeMode.STREAM,
                                                        Duration.ofMillis(300))));
        assertTrue(System.nanoTime() - start >= TimeUnit.MILLISECONDS.toNanos(300));
        assertEquals("No instance of " + name + " became free within 300 ms", e.getMessage());
        assertTrue(e.getCause().getMessage().contains("') failed <2: "), e.getCause().toString());
        assertThrows(
                IllegalArgumentException.class,
                () -> NamedPipe.open(name, PipeMode.STREAM, Duration.ofMillis(-1)));
    }

    private static CompletableFuture<NamedPipe> openInBackground(String name) {
        CompletableFuture<NamedPipe> result = new CompletableFuture<>();
        Thread thread =
                new Thread(
                        () -> {
                            try {
                                result.complete(
                                        NamedPipe.open(
                                                name, PipeMode.MESSAGE, Duration.ofSeconds(60)));
                            } catch (Throwable e) {
                                result.completeExceptionally(e);
                            }
                        });
        thread.setDaemon(true);
        thread.start();
        WAITERS.put(result, thread);
        return result;
    }

    private static final java.util.Map<CompletableFuture<NamedPipe>, Thread> WAITERS =
            new java.util.concurrent.ConcurrentHashMap<>();

    /** Waits, bounded, until the opening thread sleeps between two attempts. */
    // A waiting open pauses while nobody serves the name, and waits in the system for the next
    // instance while every one is busy.
    private static boolean isWaiting(Thread thread) {
        if (thread.getState() == Thread.State.TIMED_WAITING) {
            return true;
        }
        StackTraceElement[] stack = thread.getStackTrace();
        return stack.length > 0 && stack[0].getMethodName().equals("doWaitForInstance");
    }

    private static void awaitWaiting(CompletableFuture<NamedPipe> open) throws Exception {
        Thread thread = WAITERS.remove(open);
        long deadline = System.nanoTime() + BOUND.toNanos();
        while (!isWaiting(thread)) {
            assertFalse(open.isDone(), "the open did not wait");
            assertTrue(System.nanoTime() < deadline, "the open never waited");
            Thread.onSpinWait();
        }
    }

    @Test
    void messageModeKeepsMessageBoundaries() throws Exception {
        connect(PipeMode.MESSAGE);
        assertEquals(PipeMode.MESSAGE, accepted.mode());
        client.write("one".getBytes(StandardCharsets.US_ASCII));
        client.write("two!".getBytes(StandardCharsets.US_ASCII));
        byte[] buffer = new byte[64];
        assertEquals(3, bounded(() -> accepted.read(buffer)));
        assertEquals(4, bounded(() -> accepted.read(buffer)));
        assertEquals("two!", new String(buffer, 0, 4, StandardCharsets.US_ASCII));
        assertEquals(server.name(), client.name());
        assertEquals(client.name(), accepted.name());
    }

    @Test
    void byteBuffersDirectHeapAndReadOnly() throws Exception {
        connect(PipeMode.STREAM);
        ByteBuffer direct = ByteBuffer.allocateDirect(32);
        direct.put(new byte[] {1, 2, 3, 4, 5}).flip();
        assertEquals(5, client.write(direct));
        assertEquals(5, direct.position());
        ByteBuffer heap = ByteBuffer.allocate(32);
        heap.position(3);
        int got = 0;
        while (got < 5) {
            got += bounded(() -> accepted.read(heap));
        }
        assertEquals(8, heap.position());
        heap.flip().position(3);
        ByteBuffer readOnly = heap.asReadOnlyBuffer();
        assertEquals(5, accepted.write(readOnly));
        ByteBuffer back = ByteBuffer.allocateDirect(5);
        while (back.hasRemaining()) {
            bounded(() -> client.read(back));
        }
        for (int i = 0; i < 5; i++) {
            assertEquals(i + 1, back.get(i));
        }
        assertThrows(
                java.nio.ReadOnlyBufferException.class,
                () -> client.read(ByteBuffer.allocateDirect(4).asReadOnlyBuffer()));
        assertEquals(0, client.read(ByteBuffer.allocate(0)));
    }

    @Test
    void streamsAndChannelsUtilitiesWork() throws Exception {
        connect(PipeMode.STREAM);
        byte[] data = new byte[300_000];
        for (int i = 0; i < data.length; i++) {
            data[i] = (byte) (i * 13);
        }
        CompletableFuture<Void> writer =
                inBackground(
                        () -> {
                            Channels.newOutputStream(client).write(data);
                            OutputStream out = client.getOutputStream();
                            out.write(42);
                            out.flush();
                            client.close();
                        });
        // The pipe is a ByteChannel, so the JDK's stream adapters take it as it is.
        InputStream in = Channels.newInputStream(accepted);
        byte[] got = new byte[data.length];
        bounded(
                () -> {
                    new DataInputStream(in).readFully(got);
                    return null;
                });
        assertArrayEquals(data, got);
        assertEquals(42, (int) bounded(in::read));
        assertEquals(-1, (int) bounded(in::read), "end of stream after the peer closed");
        await(writer);
    }

    @Test
    void streamViewsReadSingleBytesAndCloseThePipe() throws Exception {
        connect(PipeMode.STREAM);
        OutputStream out = client.getOutputStream();
        out.write(0xF0);
        out.write(new byte[] {1, 2, 3}, 1, 2);
        InputStream in = accepted.getInputStream();
        assertEquals(0xF0, (int) bounded(in::read));
        byte[] rest = new byte[2];
        bounded(
                () -> {
                    new DataInputStream(in).readFully(rest);
                    return null;
                });
        assertArrayEquals(new byte[] {2, 3}, rest);
        out.close();
        assertFalse(client.isOpen());
        assertEquals(-1, (int) bounded(in::read));
        in.close();
        assertFalse(accepted.isOpen());
    }

    @Test
    void streamReadsIntoLargeArraysTakeAtMostOnePiece() throws Exception {
        connect(PipeMode.STREAM);
        byte[] data = new byte[200_000];
        for (int i = 0; i < data.length; i++) {
            data[i] = (byte) (i * 31);
        }
        CompletableFuture<Void> writer =
                inBackground(() -> client.write(data));
        byte[] got = new byte[data.length + 10];
        ByteBuffer heap = ByteBuffer.wrap(got);
        int total = 0;
        while (total < data.length) {
            int offset = total;
            int count =
                    total % 2 == 0
                            ? bounded(() -> accepted.read(got, offset, got.length - offset))
                            : bounded(() -> accepted.read(heap.duplicate()));
            assertTrue(count > 0 && count <= 65536, "count " + count);
            total += count;
            heap.position(total);
        }
        await(writer);
        assertArrayEquals(data, java.util.Arrays.copyOf(got, data.length));
        assertThrows(IndexOutOfBoundsException.class, () -> accepted.read(got, 1, got.length));
    }

    @Test
    void argumentsAreCheckedInJava() throws Exception {
        connect(PipeMode.STREAM);
        byte[] array = new byte[4];
        assertThrows(IndexOutOfBoundsException.class, () -> client.read(array, 2, 3));
        assertThrows(IndexOutOfBoundsException.class, () -> client.write(array, -1, 1));
        assertEquals(0, client.read(array, 0, 0));
        assertThrows(IllegalArgumentException.class, () -> client.setTimeout(-1));
        assertThrows(
                IllegalArgumentException.class, () -> client.setTimeout(Duration.ofMillis(-1)));
        assertThrows(
                IllegalArgumentException.class,
                () -> NamedPipeServer.create(TestNames.unique("x"), PipeMode.STREAM, -1, 0));
    }

    @Test
    void timeoutsInMillisecondsAndAsDurations() throws Exception {
        connect(PipeMode.MESSAGE);
        assertEquals(0, client.getTimeout());
        client.setTimeout(1001);
        assertEquals(1000, client.getTimeout());
        client.setTimeout(Duration.ofSeconds(3));
        assertEquals(Duration.ofSeconds(3), client.timeout());
        client.setTimeout(Duration.ofDays(365 * 100));
        assertEquals(Integer.MAX_VALUE, client.getTimeout());
        client.setTimeout(Duration.ofNanos(1));
        assertEquals(1, client.getTimeout(), "a short limit, not none");
        client.setTimeout(Duration.ofNanos(1_999_999));
        assertEquals(1, client.getTimeout());
        client.setTimeout(Duration.ZERO);
        assertEquals(0, client.getTimeout());
    }

    @Test
    void anExpiredTimeoutIsSocketTimeoutExceptionAndClosesThePipe() throws Exception {
        connect(PipeMode.MESSAGE);
        client.setTimeout(150);
        long start = System.nanoTime();
        SocketTimeoutException e =
                assertThrows(
                        SocketTimeoutException.class, () -> bounded(() -> client.read(new byte[4])));
        assertTrue(System.nanoTime() - start >= TimeUnit.MILLISECONDS.toNanos(100));
        assertEquals("Pipe operation timed out", e.getMessage());
        assertFalse(client.isOpen());
        // Use after close follows the channel contract and names what was closed.
        IOException later =
                assertThrows(ClosedChannelException.class, () -> client.read(new byte[4]));
        assertEquals("Pipe closed", later.getMessage());
        assertEquals(
                "Pipe closed",
                assertThrows(
                                ClosedChannelException.class,
                                () -> client.read(ByteBuffer.allocate(4)))
                        .getMessage());
        assertEquals(-1, bounded(() -> accepted.read(new byte[4])), "the peer sees the end");
    }

    @Test
    void closeFromAnotherThreadWakesABlockedRead() throws Exception {
        // In message mode the woken read must not pass for an empty message either.
        for (PipeMode mode : PipeMode.values()) {
            connect(mode);
            CompletableFuture<Integer> reader =
                    CompletableFuture.supplyAsync(
                            () -> {
                                try {
                                    return accepted.read(new byte[16]);
                                } catch (IOException e) {
                                    throw new RuntimeException(e);
                                }
                            },
                            callThreads());
            awaitCallsInFlight(accepted::callsInFlight, 1);
            accepted.close();
            Exception e = assertThrows(Exception.class, () -> await(reader), mode.toString());
            assertTrue(e.getCause() instanceof AsynchronousCloseException, mode + ": " + e);
            assertFalse(accepted.isOpen());
            assertEquals(
                    "Pipe closed", assertThrows(IOException.class, accepted::flush).getMessage());
            closeAll();
        }
    }

    @Test
    void closeFromAnotherThreadWakesABlockedWrite() throws Exception {
        connect(PipeMode.STREAM);
        // Nobody reads, so a write larger than the pipe's buffers blocks.
        byte[] large = new byte[16 << 20];
        CompletableFuture<Void> writer =
                inBackground(() -> client.write(large));
        awaitCallsInFlight(client::callsInFlight, 1);
        assertFalse(writer.isDone(), "the write did not block");
        client.close();
        Exception e = assertThrows(Exception.class, () -> await(writer));
        assertTrue(e.getCause() instanceof AsynchronousCloseException, e.toString());
        assertEquals(
                "Pipe closed",
                assertThrows(IOException.class, () -> client.write(new byte[1])).getMessage());
    }

    @Test
    void closeFromAnotherThreadWakesABlockedAccept() throws Exception {
        String name = TestNames.unique("accept");
        server = NamedPipeServer.create(name, PipeMode.MESSAGE);
        CompletableFuture<NamedPipe> acceptor =
                CompletableFuture.supplyAsync(
                        () -> {
                            try {
                                return server.accept();
                            } catch (IOException e) {
                                throw new RuntimeException(e);
                            }
                        },
                        callThreads());
        awaitCallsInFlight(server::callsInFlight, 1);
        server.close();
        Exception e = assertThrows(Exception.class, () -> await(acceptor));
        assertTrue(e.getCause() instanceof AsynchronousCloseException, e.toString());
        assertFalse(server.isOpen());
        IOException later = assertThrows(ClosedChannelException.class, server::accept);
        assertEquals("Pipe server closed", later.getMessage());
        server.close();
    }

    @Test
    void concurrentAcceptsAreServedOneAfterAnotherAndAllWakeOnClose() throws Exception {
        String name = TestNames.unique("accepts");
        server = NamedPipeServer.create(name, PipeMode.MESSAGE);
        ExecutorService threads = Executors.newCachedThreadPool();
        List<NamedPipe> opened = new ArrayList<>();
        try {
            List<CompletableFuture<NamedPipe>> acceptors = new ArrayList<>();
            for (int i = 0; i < 5; i++) {
                acceptors.add(
                        CompletableFuture.supplyAsync(
                                () -> {
                                    try {
                                        return server.accept();
                                    } catch (IOException e) {
                                        throw new RuntimeException(e);
                                    }
                                },
                                threads));
            }
            awaitCallsInFlight(server::callsInFlight, 5);
            // Two clients, one after the other: each is handed to exactly one acceptor.
            List<NamedPipe> clients = new ArrayList<>();
            for (int i = 0; i < 2; i++) {
                clients.add(ConcurrentClientsTest.openWhenFree(name, PipeMode.MESSAGE));
                opened.add(clients.get(i));
            }
            long deadline = System.nanoTime() + BOUND.toNanos();
            while (acceptors.stream().filter(CompletableFuture::isDone).count() < 2) {
                assertTrue(System.nanoTime() < deadline, "the clients were not accepted");
                Thread.sleep(10);
            }
            settle();
            List<NamedPipe> served = new ArrayList<>();
            List<CompletableFuture<NamedPipe>> waiting = new ArrayList<>();
            for (CompletableFuture<NamedPipe> acceptor : acceptors) {
                if (acceptor.isDone()) {
                    served.add(await(acceptor));
                    opened.add(served.get(served.size() - 1));
                } else {
                    waiting.add(acceptor);
                }
            }
            assertEquals(2, served.size(), "one acceptor per client");
            for (int i = 0; i < 2; i++) {
                clients.get(i).write(new byte[] {(byte) i});
            }
            Set<Integer> seen = new HashSet<>();
            for (NamedPipe pipe : served) {
                byte[] one = new byte[1];
                assertEquals(1, bounded(() -> pipe.read(one)));
                seen.add((int) one[0]);
            }
            assertEquals(Set.of(0, 1), seen);
            // The three still waiting, one in the wait and two queued behind it, all wake up.
            server.close();
            for (CompletableFuture<NamedPipe> acceptor : waiting) {
                Exception e = assertThrows(Exception.class, () -> await(acceptor));
                assertTrue(e.getCause() instanceof AsynchronousCloseException, e.toString());
            }
        } finally {
            for (NamedPipe pipe : opened) {
                pipe.close();
            }
            threads.shutdownNow();
            assertTrue(threads.awaitTermination(BOUND.toSeconds(), TimeUnit.SECONDS));
        }
    }

    @Test
    void closingWhileCallsAreInFlightNeverCrashesAndReleasesOnce() throws Exception {
        // Readers and writers race against close; the handle is released only after the last
        // of them has left its native call, so each ends with an exception or end of stream.
        for (int round = 0; round < 50; round++) {
            connect(PipeMode.STREAM);
            NamedPipe pipe = accepted;
            CompletableFuture<?>[] calls = new CompletableFuture<?>[4];
            for (int i = 0; i < calls.length; i++) {
                boolean write = i % 2 == 1;
                calls[i] =
                        CompletableFuture.runAsync(
                                () -> {
                                    try {
                                        byte[] buffer = new byte[4096];
                                        while (true) {
                                            if (write) {
                                                pipe.write(buffer);
                                            } else if (pipe.read(buffer) < 0) {
                                                return;
                                            }
                                        }
                                    } catch (IOException expected) {
                                        // Closed under the call, or used after close.
                                    }
                                },
                                callThreads());
            }
            if (round % 2 == 0) {
                settle();
            }
            pipe.close();
            for (CompletableFuture<?> call : calls) {
                await(call);
            }
            client.close();
            server.close();
        }
    }

    @Test
    void unreachableServersAndPipesAreReleasedByTheCleaner() throws Exception {
        String name = TestNames.unique("cleaner");
        NamedPipeServer.create(name, PipeMode.MESSAGE);
        // A message server insists on being the first instance of its name, so creating it
        // again succeeds only after the abandoned one has been released.
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(15);
        while (true) {
            System.gc();
            try {
                server = NamedPipeServer.create(name, PipeMode.MESSAGE);
                break;
            } catch (IOException stillThere) {
                assertTrue(System.nanoTime() < deadline, "not released: " + stillThere);
                Thread.sleep(50);
            }
        }
        // An abandoned client end is released too: its peer then reads end of stream.
        NamedPipe.open(name, PipeMode.MESSAGE);
        accepted = bounded(server::accept);
        CompletableFuture<Integer> reader =
                CompletableFuture.supplyAsync(
                        () -> {
                            try {
                                return accepted.read(new byte[8]);
                            } catch (IOException e) {
                                throw new RuntimeException(e);
                            }
                        },
                        callThreads());
        deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(15);
        while (!reader.isDone()) {
            assertTrue(System.nanoTime() < deadline, "the client end was not released");
            System.gc();
            Thread.sleep(50);
        }
        assertEquals(-1, await(reader));
    }

    @Test
    void theInputStreamCountsTheBytesThatHaveArrived() throws Exception {
        for (PipeMode mode : PipeMode.values()) {
            connect(mode);
            InputStream in = accepted.getInputStream();
            assertEquals(0, in.available(), mode + ": nothing has arrived");
            client.write(new byte[] {1, 2, 3});
            client.write(new byte[0]);
            client.write(new byte[] {4, 5, 6, 7, 8});
            assertEquals(8, in.available(), mode + ": the bytes of every write, nothing more");
            assertEquals(2, bounded(() -> in.read(new byte[2])));
            assertEquals(6, in.available(), mode + ": what a read took is gone");
            byte[] rest = new byte[6];
            int done = 0;
            while (done < 6) {
                int at = done;
                done += bounded(() -> in.read(rest, at, 6 - at));
            }
            assertArrayEquals(new byte[] {3, 4, 5, 6, 7, 8}, rest, mode.toString());
            assertEquals(0, in.available(), mode + ": all read");
            client.write(new byte[] {9});
            client.close();
            assertEquals(1, in.available(), mode + ": what the peer sent before it closed");
            assertEquals(9, bounded(() -> in.read()));
            assertEquals(0, in.available(), mode + ": the end of the stream");
            assertEquals(-1, bounded(() -> in.read()));
            closeAll();
        }
    }

    @Test
    void readMessageWithALimitRefusesALongerMessageAndSkipsItsRest() throws Exception {
        connect(PipeMode.MESSAGE);
        // Each row: the message's length, the limit, and whether the message is refused.
        int[][] rows = {
            {0, 0, 0}, {1, 0, 1}, {5, 5, 0}, {6, 5, 1}, {8192, 8192, 0}, {8193, 8192, 1},
            {70000, 69999, 1}, {70000, 70000, 0}, {3, 100000, 0},
        };
        for (int[] row : rows) {
            String why = row[0] + " bytes, limit " + row[1];
            byte[] message = new byte[row[0]];
            Arrays.fill(message, (byte) 7);
            client.write(message);
            client.write(new byte[] {1, 2});
            if (row[2] == 1) {
                MessageTooLongException e =
                        assertThrows(
                                MessageTooLongException.class,
                                () -> bounded(() -> accepted.readMessage(row[1])),
                                why);
                assertEquals(row[0], e.length(), why);
                assertEquals(row[1], e.limit(), why);
            } else {
                assertArrayEquals(message, bounded(() -> accepted.readMessage(row[1])), why);
            }
            assertTrue(accepted.isMessageComplete(), why);
            // The pipe goes on with the next message.
            assertArrayEquals(new byte[] {1, 2}, bounded(() -> accepted.readMessage(2)), why);
        }
        // The rest of a message whose first part a read took counts as the message.
        client.write(new byte[10]);
        assertEquals(4, bounded(() -> accepted.read(new byte[4])));
        assertArrayEquals(new byte[6], bounded(() -> accepted.readMessage(6)));
        client.write(new byte[10]);
        assertEquals(4, bounded(() -> accepted.read(new byte[4])));
        assertEquals(
                6,
                assertThrows(MessageTooLongException.class, () -> accepted.readMessage(5))
                        .length());
        assertThrows(IllegalArgumentException.class, () -> accepted.readMessage(-1));
        client.close();
        assertEquals(null, bounded(() -> accepted.readMessage(1)));
    }

    @Test
    void aSecondMessageServerOnTheSameNameIsRefused() throws Exception {
        connect(PipeMode.MESSAGE);
        IOException e =
                assertThrows(
                        IOException.class,
                        () -> NamedPipeServer.create(server.name(), PipeMode.MESSAGE));
        assertNotNull(e.getMessage());
        assertTrue(e.getMessage().contains("<5: "), e.getMessage());
    }
}
