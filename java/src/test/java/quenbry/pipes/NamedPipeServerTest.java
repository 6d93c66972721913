package quenbry.pipes;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.SocketTimeoutException;
import java.nio.channels.ClosedChannelException;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Function;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** A server for many clients: its backlog, its settings, and accept with a limit. */
class NamedPipeServerTest {
    private static final long BOUND_SECONDS = 120;

    /**
     * Platform threads (and, from Java 21, virtual threads) all open at the same moment against
     * a server that only accepts and closes: every one connects, none finds the name busy.
     */
    @Test
    void aBurstOfPlainOpensAllConnect() throws Exception {
        String name = TestNames.unique("burst");
        int clients = 64;
        NamedPipeServer server = NamedPipeServer.create(name, PipeMode.STREAM);
        try {
            ExecutorService openers = Executors.newFixedThreadPool(clients);
            CountDownLatch ready = new CountDownLatch(clients);
            CountDownLatch go = new CountDownLatch(1);
            List<Future<String>> outcomes = new ArrayList<>();
            for (int i = 0; i < clients; i++) {
                outcomes.add(
                        openers.submit(
                                () -> {
                                    ready.countDown();
                                    go.await();
                                    try {
                                        NamedPipe.open(name, PipeMode.STREAM).close();
                                        return "connected";
                                    } catch (IOException e) {
                                        return e.getMessage();
                                    }
                                }));
            }
            assertTrue(ready.await(BOUND_SECONDS, TimeUnit.SECONDS));
            go.countDown();
            Future<?> acceptor =
                    Executors.newSingleThreadExecutor()
                            .submit(
                                    () -> {
                                        while (true) {
                                            server.accept().close();
                                        }
                                    });
            for (Future<String> outcome : outcomes) {
                assertEquals("connected", outcome.get(BOUND_SECONDS, TimeUnit.SECONDS));
            }
            server.close();
            // The accept that was waiting is woken; one that came after the close is refused.
            Throwable ended =
                    assertThrows(Exception.class, () -> acceptor.get(BOUND_SECONDS, TimeUnit.SECONDS))
                            .getCause();
            assertTrue(ended instanceof ClosedChannelException, ended.toString());
            openers.shutdown();
        } finally {
            server.close();
        }
    }

    /**
     * Clients that retry a plain open every millisecond after finding every instance busy, a
     * few hundred of them, are all served: their failed opens never keep the server from making
     * its next instance.
     */
    @Test
    void aCrowdRetryingPlainOpensIsAllServed() throws Exception {
        String name = TestNames.unique("crowd");
        int clients = 300;
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.STREAM)) {
            ExecutorService crowd = Executors.newFixedThreadPool(clients);
            AtomicInteger served = new AtomicInteger();
            List<Future<?>> outcomes = new ArrayList<>();
            long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(BOUND_SECONDS);
            for (int i = 0; i < clients; i++) {
                outcomes.add(
                        crowd.submit(
                                () -> {
                                    while (true) {
                                        try (NamedPipe client =
                                                NamedPipe.open(name, PipeMode.STREAM)) {
                                            client.read(new byte[1]);
                                            return null;
                                        } catch (IOException e) {
                                            if (!e.getMessage().contains("<231: ")
                                                    || System.nanoTime() > deadline) {
                                                throw e;
                                            }
                                        }
                                        Thread.sleep(1);
                                    }
                                }));
            }
            for (int i = 0; i < clients; i++) {
                try (NamedPipe accepted = server.accept(Duration.ofSeconds(BOUND_SECONDS))) {
                    accepted.write(new byte[] {1});
                    served.incrementAndGet();
                }
            }
            for (Future<?> outcome : outcomes) {
                outcome.get(BOUND_SECONDS, TimeUnit.SECONDS);
            }
            assertEquals(clients, served.get());
            crowd.shutdown();
        }
    }

    @Test
    void acceptWithALimitTimesOutAndTheServerServesTheNextClient() throws Exception {
        String name = TestNames.unique("limit");
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.MESSAGE)) {
            long start = System.nanoTime();
            SocketTimeoutException e =
                    assertThrows(
                            SocketTimeoutException.class,
                            () -> server.accept(Duration.ofMillis(100)));
            assertEquals("Accept timed out", e.getMessage());
            assertTrue(System.nanoTime() - start >= TimeUnit.MILLISECONDS.toNanos(100));
            assertTrue(server.isOpen());
            try (NamedPipe client = NamedPipe.open(name, PipeMode.MESSAGE);
                    NamedPipe accepted = server.accept(Duration.ofSeconds(BOUND_SECONDS))) {
                client.write(new byte[] {7});
                byte[] buffer = new byte[4];
                assertEquals(1, accepted.read(buffer));
                assertEquals(7, buffer[0]);
            }
            assertThrows(IllegalArgumentException.class, () -> server.accept(Duration.ofMillis(-1)));
        }
    }

    @Test
    void theInstanceLimitCutsTheBacklogAndTheNextClientIsBusy() throws Exception {
        String name = TestNames.unique("limited");
        try (NamedPipeServer server =
                NamedPipeServer.builder(name, PipeMode.STREAM).backlog(8).maxInstances(4).create()) {
            List<NamedPipe> clients = new ArrayList<>();
            try {
                for (int i = 0; i < 4; i++) {
                    clients.add(NamedPipe.open(name, PipeMode.STREAM));
                }
                IOException busy =
                        assertThrows(IOException.class, () -> NamedPipe.open(name, PipeMode.STREAM));
                assertTrue(busy.getMessage().contains("<231: "), busy.getMessage());
                for (int i = 0; i < 4; i++) {
                    server.accept(Duration.ofSeconds(BOUND_SECONDS)).close();
                }
            } finally {
                for (NamedPipe client : clients) {
                    client.close();
                }
            }
        }
    }

    /** The first-instance flag refuses a served name, for a stream server too. */
    @Test
    void firstInstanceRefusesAServedNameInEitherMode() throws Exception {
        for (PipeMode mode : PipeMode.values()) {
            String name = TestNames.unique("first-" + mode);
            try (NamedPipeServer server = NamedPipeServer.builder(name, mode).create()) {
                assertEquals(mode, server.mode());
                IOException refused =
                        assertThrows(
                                IOException.class,
                                () -> NamedPipeServer.builder(name, mode).firstInstance(true).create());
                assertTrue(refused.getMessage().contains("') failed <5: "), refused.getMessage());
                try (NamedPipeServer second =
                        NamedPipeServer.builder(name, mode).firstInstance(false).create()) {
                    assertEquals(mode, second.mode());
                }
            }
        }
    }

    static Stream<Arguments> refusedSettings() {
        return Stream.of(
                Arguments.of("backlog 0", setting(b -> b.backlog(0)), "backlog outside 1 to 255: 0"),
                Arguments.of(
                        "backlog 256", setting(b -> b.backlog(256)), "backlog outside 1 to 255: 256"),
                Arguments.of(
                        "limit 0",
                        setting(b -> b.maxInstances(0)),
                        "maxInstances outside 1 to 255: 0"),
                Arguments.of(
                        "limit 256",
                        setting(b -> b.maxInstances(256)),
                        "maxInstances outside 1 to 255: 256"),
                Arguments.of(
                        "negative send size",
                        setting(b -> b.sendBufferSize(-1)),
                        "sendBufferSize < 0"),
                Arguments.of(
                        "negative receive size",
                        setting(b -> b.receiveBufferSize(-1)),
                        "receiveBufferSize < 0"));
    }

    private static Function<NamedPipeServer.Builder, NamedPipeServer.Builder> setting(
            Function<NamedPipeServer.Builder, NamedPipeServer.Builder> change) {
        return change;
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("refusedSettings")
    void settingsOutOfRangeAreRefusedByTheBuilder(
            String why,
            Function<NamedPipeServer.Builder, NamedPipeServer.Builder> change,
            String message) {
        NamedPipeServer.Builder builder =
                NamedPipeServer.builder(TestNames.unique("refused"), PipeMode.STREAM);
        IllegalArgumentException e =
                assertThrows(IllegalArgumentException.class, () -> change.apply(builder));
        assertEquals(message, e.getMessage(), why);
    }
}
