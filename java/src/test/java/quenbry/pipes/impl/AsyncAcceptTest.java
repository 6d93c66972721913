package quenbry.pipes.impl;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.nio.channels.AsynchronousCloseException;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Executors;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;
import quenbry.pipes.TestNames;

/** Accepts through the completion engine: futures, parked virtual threads, close and cancel. */
class AsyncAcceptTest {
    private static final long BOUND_SECONDS = 30;

    /** An accept whose outcome a test waits for; counts how often it came. */
    static final class Outcome extends AsyncAccept.Operation {
        final CompletableFuture<Pipe> connection = new CompletableFuture<>();
        final AtomicInteger outcomes = new AtomicInteger();
        volatile int error = -1;
        volatile Thread thread;

        @Override
        protected void finished(Pipe pipe, int code) {
            outcomes.incrementAndGet();
            thread = Thread.currentThread();
            error = code;
            connection.complete(pipe);
        }

        Pipe get() throws Exception {
            return connection.get(BOUND_SECONDS, TimeUnit.SECONDS);
        }
    }

    private static ExecutorService virtualThreads() throws ReflectiveOperationException {
        if (Runtime.version().feature() < 21) {
            return null;
        }
        return (ExecutorService)
                Executors.class.getMethod("newVirtualThreadPerTaskExecutor").invoke(null);
    }

    private static PipeServer server(String name) throws IOException {
        return PipeFactory.createStreamServer(name, 4096, 4096);
    }

    /** The client writes one byte, which the accepted end must read. */
    private static void assertConnected(Pipe client, Pipe accepted, int value) throws IOException {
        ByteBuffer out = ByteBuffer.allocateDirect(1);
        out.put(0, (byte) value);
        client.write(out, 0, 1);
        ByteBuffer in = ByteBuffer.allocateDirect(1);
        assertEquals(1, accepted.read(in, 0, 1));
        assertEquals((byte) value, in.get(0));
    }

    private static <T> T await(CompletableFuture<T> future) throws Exception {
        try {
            return future.get(BOUND_SECONDS, TimeUnit.SECONDS);
        } catch (ExecutionException e) {
            throw (Exception) e.getCause();
        }
    }

    @Test
    void eachAsynchronousAcceptCompletesWithItsClientOnAServiceThread() throws Exception {
        String name = TestNames.unique("acceptAsync");
        try (PipeServer server = server(name)) {
            List<CompletableFuture<Pipe>> accepts = new ArrayList<>();
            for (int i = 0; i < 3; i++) {
                accepts.add(server.acceptAsync());
            }
            for (int i = 0; i < accepts.size(); i++) {
                // One client after another, so that the order of arrival is known.
                try (Pipe client = PipeFactory.openStreamPipe(name);
                        Pipe accepted = await(accepts.get(i))) {
                    assertConnected(client, accepted, i);
                }
            }
            // The server takes blocking accepts after asynchronous ones.
            try (Pipe client = PipeFactory.openStreamPipe(name);
                    Pipe accepted = server.accept()) {
                assertConnected(client, accepted, 7);
            }
        }
    }

    @Test
    void anOutcomeComesOnceOnAServiceThreadAlsoForAClientThatCameFirst() throws Exception {
        String name = TestNames.unique("acceptOnce");
        try (PipeServer server = server(name);
                Pipe client = PipeFactory.openStreamPipe(name)) {
            Outcome outcome = new Outcome();
            AsyncAccept.accept(server, outcome);
            try (Pipe accepted = outcome.get()) {
                assertNotNull(accepted);
                assertEquals(0, outcome.error);
                assertNotEquals(Thread.currentThread(), outcome.thread);
                assertFalse(outcome.cancel());
                assertConnected(client, accepted, 1);
            }
            assertEquals(1, outcome.outcomes.get());
        }
    }

    @Test
    void closeCompletesEveryPendingAcceptWithAsynchronousCloseException() throws Exception {
        String name = TestNames.unique("acceptClose");
        PipeServer server = server(name);
        List<CompletableFuture<Pipe>> accepts = new ArrayList<>();
        for (int i = 0; i < 3; i++) {
            accepts.add(server.acceptAsync());
        }
        Outcome outcome = new Outcome();
        AsyncAccept.accept(server, outcome);
        server.close();
        for (CompletableFuture<Pipe> accept : accepts) {
            assertThrows(AsynchronousCloseException.class, () -> await(accept));
        }
        assertNull(outcome.get());
        assertEquals(AsyncAccept.ERROR_OPERATION_ABORTED, outcome.error);
        assertEquals(1, outcome.outcomes.get());
        // The last accept's outcome gave the server's handle back.
        assertTrue(server.isReleased());
        assertThrows(IOException.class, server::acceptAsync);
    }

    @Test
    void aCancelledFutureLeavesItsClientForTheNextAccept() throws Exception {
        String name = TestNames.unique("acceptCancel");
        try (PipeServer server = server(name)) {
            CompletableFuture<Pipe> cancelled = server.acceptAsync();
            assertTrue(cancelled.cancel(false));
            assertTrue(cancelled.isCancelled());
            try (Pipe client = PipeFactory.openStreamPipe(name);
                    Pipe accepted = await(server.acceptAsync())) {
                assertConnected(client, accepted, 2);
            }
        }
    }

    @Test
    void acceptsRacingCloseEachEndOnce() throws Exception {
        for (int round = 0; round < 30; round++) {
            String name = TestNames.unique("acceptRace");
            PipeServer server = server(name);
            Outcome[] outcomes = new Outcome[4];
            for (int i = 0; i < outcomes.length; i++) {
                outcomes[i] = new Outcome();
                AsyncAccept.accept(server, outcomes[i]);
            }
            CompletableFuture<Void> clients =
                    CompletableFuture.runAsync(
                            () -> {
                                for (int i = 0; i < outcomes.length; i++) {
                                    try {
                                        PipeFactory.openStreamPipe(name).close();
                                    } catch (IOException gone) {
                                        // The server closed first.
                                    }
                                }
                            });
            server.close();
            await(clients);
            for (Outcome outcome : outcomes) {
                Pipe accepted = outcome.get();
                if (accepted != null) {
                    assertEquals(0, outcome.error);
                    accepted.close();
                } else {
                    assertEquals(AsyncAccept.ERROR_OPERATION_ABORTED, outcome.error);
                }
            }
            for (Outcome outcome : outcomes) {
                assertEquals(1, outcome.outcomes.get());
            }
            assertTrue(server.isReleased());
        }
    }

    /**
     * Many servers, each with a virtual thread inside its accept: they park on the engine, so
     * the process gains no thread per accept (the bound is generous: beside the engine's two
     * service threads it leaves room for the carriers).
     */
    @Test
    void virtualThreadsInAcceptHoldNoPlatformThread() throws Exception {
        ExecutorService virtual = virtualThreads();
        assumeTrue(virtual != null, "virtual threads need Java 21");
        final int servers = 300;
        List<PipeServer> listening = new ArrayList<>();
        List<CompletableFuture<Pipe>> accepts = new ArrayList<>();
        List<Thread> acceptors = new ArrayList<>();
        int before = ManagementFactory.getThreadMXBean().getThreadCount();
        try {
            for (int i = 0; i < servers; i++) {
                PipeServer server = server(TestNames.unique("vtAccept" + i));
                listening.add(server);
                CompletableFuture<Thread> started = new CompletableFuture<>();
                accepts.add(
                        CompletableFuture.supplyAsync(
                                () -> {
                                    started.complete(Thread.currentThread());
                                    try {
                                        return server.accept();
                                    } catch (IOException e) {
                                        throw new IllegalStateException(e);
                                    }
                                },
                                virtual));
                acceptors.add(await(started));
            }
            // Each one is parked inside its accept: no other wait is on its way there.
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(BOUND_SECONDS);
            for (Thread acceptor : acceptors) {
                while (acceptor.getState() != Thread.State.WAITING
                        && System.nanoTime() < deadline) {
                    Thread.yield();
                }
                assertEquals(Thread.State.WAITING, acceptor.getState());
            }
            int during = ManagementFactory.getThreadMXBean().getThreadCount();
            // A thread per accept would add as many threads as servers.
            assertTrue(
                    during - before < servers / 2,
                    "threads before " + before + ", with " + servers + " accepts " + during);
            for (int i = 0; i < servers; i++) {
                try (Pipe client = PipeFactory.openStreamPipe(listening.get(i).name());
                        Pipe accepted = await(accepts.get(i))) {
                    assertConnected(client, accepted, i);
                }
            }
        } finally {
            for (PipeServer server : listening) {
                server.close();
            }
            virtual.shutdown();
        }
    }

    /**
     * A virtual thread's accept with a limit times out as a platform thread's does, and the
     * server then serves the next accept.
     */
    @Test
    void aVirtualThreadsTimedAcceptTimesOutAndTheServerServesOn() throws Exception {
        ExecutorService virtual = virtualThreads();
        assumeTrue(virtual != null, "virtual threads need Java 21");
        String name = TestNames.unique("vtTimed");
        try (PipeServer server = server(name)) {
            CompletableFuture<Pipe> timed =
                    CompletableFuture.supplyAsync(
                            () -> {
                                try {
                                    return server.accept(Duration.ofMillis(20));
                                } catch (IOException e) {
                                    throw new java.util.concurrent.CompletionException(e);
                                }
                            },
                            virtual);
            ExecutionException failed =
                    assertThrows(
                            ExecutionException.class,
                            () -> timed.get(BOUND_SECONDS, TimeUnit.SECONDS));
            assertTrue(failed.getCause() instanceof SocketTimeoutException, failed.toString());
            assertEquals("Accept timed out", failed.getCause().getMessage());
            try (Pipe client = PipeFactory.openStreamPipe(name)) {
                CompletableFuture<Pipe> next =
                        CompletableFuture.supplyAsync(
                                () -> {
                                    try {
                                        return server.accept(Duration.ofSeconds(BOUND_SECONDS));
                                    } catch (IOException e) {
                                        throw new java.util.concurrent.CompletionException(e);
                                    }
                                },
                                virtual);
                try (Pipe accepted = await(next)) {
                    assertConnected(client, accepted, 3);
                }
            }
        } finally {
            virtual.shutdown();
        }
    }
}
