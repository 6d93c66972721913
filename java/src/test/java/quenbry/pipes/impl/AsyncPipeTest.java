package quenbry.pipes.impl;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.channels.AsynchronousCloseException;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import quenbry.pipes.TestNames;

/** The natives of the completion engine as a caller that parks or an event loop uses them. */
class AsyncPipeTest {
    private static final long BOUND_SECONDS = 30;

    /** An operation whose outcome a test waits for; counts how often it came. */
    static final class Outcome extends AsyncPipe.Operation {
        final CompletableFuture<int[]> result = new CompletableFuture<>();
        final AtomicInteger outcomes = new AtomicInteger();
        volatile Thread thread;

        @Override
        protected void finished(int error, int count) {
            outcomes.incrementAndGet();
            thread = Thread.currentThread();
            result.complete(new int[] {error, count});
        }

        int[] get() throws Exception {
            return result.get(BOUND_SECONDS, TimeUnit.SECONDS);
        }
    }

    /** A connected pair: the accepted end tied to the engine, and the client. */
    static final class Connection implements AutoCloseable {
        final PipeServer server;
        final Pipe client;
        final Pipe accepted;

        Connection(boolean message) throws IOException {
            String name = TestNames.unique("async");
            server =
                    message
                            ? PipeFactory.createMessageServer(name, 4096, 4096)
                            : PipeFactory.createStreamServer(name, 4096, 4096);
            client = message ? PipeFactory.openMessagePipe(name) : PipeFactory.openStreamPipe(name);
            accepted = server.accept();
            AsyncPipe.attach(accepted);
        }

        @Override
        public void close() throws IOException {
            client.close();
            accepted.close();
            server.close();
        }
    }

    private static byte[] bytes(String text) {
        return text.getBytes(StandardCharsets.UTF_8);
    }

    @ParameterizedTest(name = "direct buffer: {0}")
    @ValueSource(booleans = {false, true})
    void readsAndWritesReportOnceOnAServiceThreadWithTheirBytes(boolean direct) throws Exception {
        try (Connection c = new Connection(true)) {
            for (int round = 0; round < 10; round++) {
                byte[] up = bytes("up " + round);
                Outcome read = new Outcome();
                byte[] into = new byte[64];
                ByteBuffer buffer = ByteBuffer.allocateDirect(64);
                if (direct) {
                    AsyncPipe.read(c.accepted, read, buffer, 3, 60);
                } else {
                    AsyncPipe.read(c.accepted, read, into, 3, 60);
                }
                c.client.write(up, 0, up.length);
                assertArrayEquals(new int[] {0, up.length}, read.get());
                byte[] got = new byte[up.length];
                if (direct) {
                    buffer.duplicate().position(3).get(got);
                } else {
                    System.arraycopy(into, 3, got, 0, up.length);
                }
                assertArrayEquals(up, got);
                assertNotEquals(Thread.currentThread(), read.thread);
                assertTrue(read.thread.isDaemon(), "service threads attach as daemons");

                byte[] down = bytes("down " + round);
                Outcome write = new Outcome();
                if (direct) {
                    ByteBuffer out = ByteBuffer.allocateDirect(64);
                    out.duplicate().position(5).put(down);
                    assertTrue(
                            AsyncPipe.write(c.accepted, write, out, 5, down.length),
                            "a short write into an empty pipe is taken inside the call");
                } else {
                    assertTrue(
                            AsyncPipe.write(c.accepted, write, down, 0, down.length),
                            "a short write into an empty pipe is taken inside the call");
                }
                assertArrayEquals(new int[] {0, down.length}, write.get());
                assertArrayEquals(down, c.client.readMessage());
                assertEquals(1, read.outcomes.get());
                assertEquals(1, write.outcomes.get());
            }
        }
    }

    @Test
    void aMessageLongerThanTheReadComesInPartsAndTheEndAsBrokenPipe() throws Exception {
        try (Connection c = new Connection(true)) {
            byte[] message = new byte[100];
            for (int i = 0; i < message.length; i++) {
                message[i] = (byte) i;
            }
            c.client.write(message, 0, message.length);
            byte[] into = new byte[100];
            Outcome first = new Outcome();
            AsyncPipe.read(c.accepted, first, into, 0, 64);
            assertArrayEquals(new int[] {AsyncPipe.ERROR_MORE_DATA, 64}, first.get());
            Outcome rest = new Outcome();
            AsyncPipe.read(c.accepted, rest, into, 64, 36);
            assertArrayEquals(new int[] {0, 36}, rest.get());
            assertArrayEquals(message, into);

            Outcome end = new Outcome();
            AsyncPipe.read(c.accepted, end, into, 0, 10);
            c.client.close();
            assertArrayEquals(new int[] {AsyncPipe.ERROR_BROKEN_PIPE, 0}, end.get());
        }
    }

    /**
     * A virtual thread's write that the system takes inside its call returns before its outcome
     * comes; the next write waits for that outcome, and ends when it comes or when the pipe is
     * closed. Both service threads are held in outcomes of other pipes meanwhile, so that the
     * first write's outcome cannot come before the test lets it.
     */
    @ParameterizedTest(name = "closed while waiting: {0}")
    @ValueSource(booleans = {false, true})
    void aVirtualThreadsWriteTakenAtOnceReturnsAndTheNextAwaitsItsOutcome(boolean close)
            throws Exception {
        ExecutorService virtual = virtualThreads();
        assumeTrue(virtual != null, "virtual threads need Java 21");
        CountDownLatch held = new CountDownLatch(2);
        CountDownLatch release = new CountDownLatch(1);
        try (Connection c = new Connection(true);
                Connection first = new Connection(false);
                Connection second = new Connection(false)) {
            for (Connection hold : new Connection[] {first, second}) {
                AsyncPipe.Operation holding =
                        new AsyncPipe.Operation() {
                            @Override
                            protected void finished(int error, int count) {
                                held.countDown();
                                try {
                                    release.await(BOUND_SECONDS, TimeUnit.SECONDS);
                                } catch (InterruptedException e) {
                                    Thread.currentThread().interrupt();
                                }
                            }
                        };
                AsyncPipe.read(hold.accepted, holding, new byte[1], 0, 1);
                hold.client.write(new byte[] {1}, 0, 1);
            }
            try {
                assertTrue(held.await(BOUND_SECONDS, TimeUnit.SECONDS), "service threads held");
                writeTwice(virtual, c, release, close);
            } finally {
                release.countDown();
            }
        } finally {
            virtual.shutdownNow();
        }
    }

    /** Two writes of a virtual thread on {@code c}, the first one's outcome held back. */
    private static void writeTwice(
            ExecutorService virtual, Connection c, CountDownLatch release, boolean close)
            throws Exception {
        CompletableFuture<Thread> writer = new CompletableFuture<>();
        Future<?> writes =
                virtual.submit(
                        () -> {
                            c.accepted.write(bytes("one"), 0, 3);
                            writer.complete(Thread.currentThread());
                            c.accepted.write(bytes("two"), 0, 3);
                            return null;
                        });
        Thread thread = writer.get(BOUND_SECONDS, TimeUnit.SECONDS);
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(BOUND_SECONDS);
        while (thread.getState() != Thread.State.WAITING && System.nanoTime() < deadline) {
            Thread.onSpinWait();
        }
        assertEquals(Thread.State.WAITING, thread.getState(), "the second write waits");
        assertFalse(writes.isDone());
        if (close) {
            c.accepted.close();
            ExecutionException failed =
                    assertThrows(
                            ExecutionException.class,
                            () -> writes.get(BOUND_SECONDS, TimeUnit.SECONDS));
            assertTrue(
                    failed.getCause() instanceof AsynchronousCloseException,
                    () -> "the close ended the write with " + failed.getCause());
            assertArrayEquals(bytes("one"), c.client.readMessage());
        } else {
            release.countDown();
            writes.get(BOUND_SECONDS, TimeUnit.SECONDS);
            assertArrayEquals(bytes("one"), c.client.readMessage());
            assertArrayEquals(bytes("two"), c.client.readMessage());
        }
    }

    /** An executor of a virtual thread per task, or null before Java 21. */
    private static ExecutorService virtualThreads() throws ReflectiveOperationException {
        try {
            return (ExecutorService)
                    Executors.class.getMethod("newVirtualThreadPerTaskExecutor").invoke(null);
        } catch (NoSuchMethodException e) {
            return null;
        }
    }

    @Test
    void aCloseEndsPendingOperationsOnceAndTheHandleGoesAfterThem() throws Exception {
        try (Connection c = new Connection(false)) {
            Outcome read = new Outcome();
            AsyncPipe.read(c.accepted, read, new byte[16], 0, 16);
            Outcome write = new Outcome();
            byte[] big = new byte[1 << 20];
            assertFalse(
                    AsyncPipe.write(c.accepted, write, big, 0, big.length),
                    "more than the pipe holds cannot be taken inside the call");
            assertFalse(c.accepted.isReleased(), "pending operations hold the handle");
            c.accepted.close();
            assertEquals(AsyncPipe.ERROR_OPERATION_ABORTED, read.get()[0]);
            assertEquals(AsyncPipe.ERROR_OPERATION_ABORTED, write.get()[0]);
            assertTrue(c.accepted.isReleased());
            assertFalse(read.cancel(), "nothing to cancel once the outcome came");
            assertThrows(
                    IOException.class,
                    () -> AsyncPipe.read(c.accepted, new Outcome(), new byte[1], 0, 1));
            assertEquals(1, read.outcomes.get());
            assertEquals(1, write.outcomes.get());
        }
    }

    @Test
    void aCancelRacingTheBytesLosesNothingAndReportsOnce() throws Exception {
        try (Connection c = new Connection(false)) {
            StringBuilder received = new StringBuilder();
            StringBuilder sent = new StringBuilder();
            int aborted = 0;
            for (int round = 0; round < 200; round++) {
                char letter = (char) ('a' + round % 26);
                sent.append(letter);
                Outcome read = new Outcome();
                byte[] into = new byte[1];
                AsyncPipe.read(c.accepted, read, into, 0, 1);
                // Half the rounds write before the cancel, so that the engine may have moved
                // the byte already; the others write from another thread while it cancels.
                Thread writer =
                        new Thread(
                                () -> {
                                    try {
                                        c.client.write(new byte[] {(byte) letter}, 0, 1);
                                    } catch (IOException e) {
                                        throw new IllegalStateException(e);
                                    }
                                });
                if (round % 2 == 0) {
                    writer.run();
                    read.cancel();
                } else {
                    writer.start();
                    read.cancel();
                    writer.join();
                }
                int[] outcome = read.get();
                if (outcome[0] == 0) {
                    assertEquals(1, outcome[1]);
                    received.append((char) into[0]);
                } else {
                    assertArrayEquals(new int[] {AsyncPipe.ERROR_OPERATION_ABORTED, 0}, outcome);
                    aborted++;
                    byte[] again = new byte[1];
                    assertEquals(1, c.accepted.read(again, 0, 1));
                    received.append((char) again[0]);
                }
                assertEquals(1, read.outcomes.get());
            }
            assertEquals(sent.toString(), received.toString());
            System.out.println("cancel race: " + aborted + " of 200 reads aborted");
        }
    }

    @Test
    void aFailureIsTheExceptionTheBlockingWriteThrows() throws Exception {
        try (Connection c = new Connection(false)) {
            c.client.close();
            IOException blocking =
                    assertThrows(IOException.class, () -> c.accepted.write(new byte[1], 0, 1));
            Outcome write = new Outcome();
            AsyncPipe.write(c.accepted, write, new byte[1], 0, 1);
            int[] outcome = write.get();
            assertNotEquals(0, outcome[0]);
            IOException async = AsyncPipe.failure(true, outcome[0]);
            assertEquals(blocking.getClass(), async.getClass());
            assertEquals(blocking.getMessage(), async.getMessage());
        }
    }

    @Test
    void anOperationInFlightCannotStartAgain() throws Exception {
        try (Connection c = new Connection(false)) {
            Outcome read = new Outcome();
            AsyncPipe.read(c.accepted, read, new byte[4], 0, 4);
            assertThrows(
                    IllegalStateException.class,
                    () -> AsyncPipe.read(c.accepted, read, new byte[4], 0, 4));
            c.client.write(bytes("abcd"), 0, 4);
            assertArrayEquals(new int[] {0, 4}, read.get());
            assertEquals(1, read.outcomes.get());
        }
    }
}
