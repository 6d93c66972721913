package quenbry.pipes;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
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

    /** Opens the pipe, retrying while its one listening instance is taken by another client. */
    static NamedPipe openWhenFree(String name, PipeMode mode) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        while (true) {
            try {
                return NamedPipe.open(name, mode);
            } catch (IOException e) {
                String text = String.valueOf(e.getMessage());
                if (!text.contains("<231: ") || System.nanoTime() > deadline) {
                    throw e;
                }
                Thread.sleep(1);
            }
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
