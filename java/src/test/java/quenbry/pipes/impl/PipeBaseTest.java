package quenbry.pipes.impl;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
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
