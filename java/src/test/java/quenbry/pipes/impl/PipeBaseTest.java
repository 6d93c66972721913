package quenbry.pipes.impl;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.SocketTimeoutException;
import java.nio.channels.ClosedChannelException;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import quenbry.pipes.TestNames;

/** The handle guard: release exactly once, and never while a call is in flight. */
class PipeBaseTest {
    @Test
    void closeDuringACallDefersTheReleaseUntilTheCallLeaves() throws Exception {
        String name = TestNames.unique("guard");
        try (PipeServer server = PipeFactory.createMessageServer(name, 4096, 4096)) {
            assertEquals(name, server.name());
            Pipe pipe = PipeFactory.openMessagePipe(name);
            long handle = pipe.enter();
            long second = pipe.enter();
            assertEquals(handle, second);
            pipe.close();
            assertTrue(pipe.isClosed());
            assertFalse(pipe.isReleased(), "two calls are still in flight");
            // The object behind the handle is still alive: a call on it works.
            assertEquals(0, Pipe.doGetTimeout(handle));
            IOException closed = assertThrows(IOException.class, pipe::enter);
            assertEquals("Pipe closed", closed.getMessage());
            pipe.leave();
            assertFalse(pipe.isReleased(), "one call is still in flight");
            pipe.leave();
            assertTrue(pipe.isReleased(), "the last call to leave releases");
            pipe.close();
            assertTrue(pipe.isReleased());
        }
    }

    @Test
    void racingClosesAndCleanupReleaseOnceAfterTheLastCall() throws Exception {
        // Several threads close the same pipe at once while one of its reads may be blocked; a
        // second release would drop a reference the handle does not own and free the native
        // object while it is still in use.
        String name = TestNames.unique("closers");
        ExecutorService threads = Executors.newCachedThreadPool();
        try (PipeServer server = PipeFactory.createStreamServer(name, 4096, 4096)) {
            for (int round = 0; round < 30; round++) {
                Pipe pipe = PipeFactory.openStreamPipe(name);
                Pipe peer = server.accept();
                Future<Integer> reader = threads.submit(() -> peer.read(new byte[8], 0, 8));
                CountDownLatch start = new CountDownLatch(1);
                List<Future<?>> closers = new ArrayList<>();
                for (int i = 0; i < 6; i++) {
                    closers.add(
                            threads.submit(
                                    () -> {
                                        start.await();
                                        peer.close();
                                        return null;
                                    }));
                }
                if (round % 2 == 0) {
                    Thread.sleep(20);
                }
                start.countDown();
                for (Future<?> closer : closers) {
                    closer.get(20, TimeUnit.SECONDS);
                }
                ExecutionException woken =
                        assertThrows(
                                ExecutionException.class, () -> reader.get(20, TimeUnit.SECONDS));
                assertTrue(woken.getCause() instanceof IOException, woken.toString());
                assertTrue(peer.isReleased());
                // The other end sees the end of its stream and stays usable until its own close.
                assertEquals(-1, pipe.read(new byte[8], 0, 8));
                pipe.close();
            }
        } finally {
            threads.shutdownNow();
            assertTrue(threads.awaitTermination(20, TimeUnit.SECONDS));
        }
    }

    /** A timeout, a close from another thread, or both at once: what ended the call. */
    private static void assertEndedByTimeoutOrClose(ExecutionException ended) {
        Throwable cause = ended.getCause();
        assertTrue(
                cause instanceof SocketTimeoutException || cause instanceof ClosedChannelException,
                cause.toString());
        if (cause instanceof SocketTimeoutException) {
            assertEquals("Pipe operation timed out", cause.getMessage());
        }
    }

    /** Spins for about {@code nanos}: a varying offset for a race, not an ordering. */
    private static void spin(long nanos) {
        long end = System.nanoTime() + nanos;
        while (System.nanoTime() < end) {
            Thread.onSpinWait();
        }
    }

    @Test
    void closeAroundTheMomentAReadTimesOut() throws Exception {
        // The read's own close (its timeout) and the other thread's close meet; the native read
        // must not return while the system may still complete its transfer, and the handle is
        // released once, after both.
        String name = TestNames.unique("timeoutclose");
        ExecutorService threads = Executors.newCachedThreadPool();
        try (PipeServer server = PipeFactory.createStreamServer(name, 4096, 4096)) {
            for (int round = 0; round < 40; round++) {
                Pipe pipe = PipeFactory.openStreamPipe(name);
                Pipe peer = server.accept();
                peer.setTimeout(10);
                CountDownLatch reading = new CountDownLatch(1);
                Future<Integer> reader =
                        threads.submit(
                                () -> {
                                    reading.countDown();
                                    return peer.read(new byte[8], 0, 8);
                                });
                reading.await();
                // From well before to after the timeout, a little later each round.
                spin(round * 500_000L);
                peer.close();
                assertEndedByTimeoutOrClose(
                        assertThrows(
                                ExecutionException.class, () -> reader.get(20, TimeUnit.SECONDS)));
                assertTrue(peer.isReleased());
                assertEquals(-1, pipe.read(new byte[8], 0, 8));
                pipe.close();
            }
        } finally {
            threads.shutdownNow();
            assertTrue(threads.awaitTermination(20, TimeUnit.SECONDS));
        }
    }

    /**
     * How a call that another call's timeout closed under it ended: as a timeout of its own, as
     * closed, or, when the native close reached it before the other call's Java side had marked
     * the pipe closed, as the peer gone (-1 for a read, the broken pipe for a write).
     */
    private static String ending(Future<?> call) throws Exception {
        try {
            return "returned " + call.get(20, TimeUnit.SECONDS);
        } catch (ExecutionException e) {
            Throwable cause = e.getCause();
            if (cause instanceof SocketTimeoutException) {
                return "timed out";
            }
            if (cause instanceof ClosedChannelException) {
                return "closed";
            }
            return cause.getClass().getName() + ": " + cause.getMessage();
        }
    }

    @Test
    void aReadAndAWriteTimingOutTogether() throws Exception {
        // Each timeout closes the pipe under the other call, which is still in flight.
        String name = TestNames.unique("bothtimeout");
        ExecutorService threads = Executors.newCachedThreadPool();
        byte[] bulk = new byte[32 << 20];
        try (PipeServer server = PipeFactory.createStreamServer(name, 4096, 4096)) {
            for (int round = 0; round < 10; round++) {
                Pipe pipe = PipeFactory.openStreamPipe(name);
                Pipe peer = server.accept();
                peer.setTimeout(20);
                Future<Integer> reader = threads.submit(() -> peer.read(new byte[8], 0, 8));
                Future<?> writer =
                        threads.submit(
                                () -> {
                                    peer.write(bulk, 0, bulk.length);
                                    return null;
                                });
                String read = ending(reader);
                String write = ending(writer);
                // A call that starts only after the other's timeout closed the pipe meets the
                // invalid handle of a closed pipe (6), as the native suite's twin of this test
                // allows.
                assertTrue(
                        read.equals("timed out") || read.equals("closed")
                                || read.equals("returned -1")
                                || read.startsWith("java.io.IOException: ReadFile() failed <6:"),
                        read);
                assertTrue(
                        write.equals("timed out") || write.equals("closed")
                                || write.startsWith("java.io.IOException: WriteFile() failed <109")
                                || write.startsWith("java.io.IOException: WriteFile() failed <6:"),
                        write);
                assertTrue(read.equals("timed out") || write.equals("timed out"), read + ", " + write);
                assertTrue(peer.isReleased());
                pipe.close();
            }
        } finally {
            threads.shutdownNow();
            assertTrue(threads.awaitTermination(20, TimeUnit.SECONDS));
        }
    }

    @Test
    void closeWithoutCallsReleasesAtOnceAndOnlyOnce() throws Exception {
        String name = TestNames.unique("guard");
        PipeServer server = PipeFactory.createStreamServer(name, 0, 0);
        assertFalse(server.isReleased());
        server.close();
        assertTrue(server.isReleased());
        server.close();
        assertEquals(
                "Pipe server closed", assertThrows(IOException.class, server::name).getMessage());
    }
}
