package quenbry.bench;

import java.io.IOException;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Many clients of one server at once, in one JVM: the server accepts on a platform thread,
 * writes one byte to each connection and closes it; each client opens, reads its byte and
 * closes. Three parts:
 *
 * <ul>
 *   <li>{@code burst}: {@code --clients} platform threads open once, all at the same moment:
 *       how many connected, how many found the name busy, and the time until every client that
 *       connected was served;
 *   <li>{@code crowd-retry}: {@code --clients} virtual threads open with the plain open and try
 *       again 1 ms after each busy failure, as a client that does not use the waiting open:
 *       the time until all were served;
 *   <li>{@code crowd-wait}: the same with the transport's waiting open.
 * </ul>
 *
 * <p>The JDK's channel has no waiting connect: a connect from a platform thread waits for room
 * in the listen backlog, one from a virtual thread fails with EAGAIN when it is full, and both
 * crowds retry that failure 1 ms later, so they are the same program. Prints lines of the form
 * {@code R,transport,benchmark,array,metric,unit,round,value}.
 */
public final class CrowdBench {
    private static final long BOUND_SECONDS = 120;

    private CrowdBench() {}

    public static void main(String[] args) throws Exception {
        String transportName = null;
        String part = null;
        int clients = 64;
        for (int i = 0; i + 1 < args.length; i += 2) {
            switch (args[i]) {
                case "--transport": transportName = args[i + 1]; break;
                case "--part": part = args[i + 1]; break;
                case "--clients": clients = Integer.parseInt(args[i + 1]); break;
                default: usage();
            }
        }
        if (transportName == null || part == null || clients < 1
                || !List.of("burst", "crowd-retry", "crowd-wait").contains(part)) {
            usage();
        }
        Transport transport = Transports.byName(transportName);
        String benchmark = part + "-" + clients;
        try (Transport.Listener listener = transport.listen()) {
            Thread server = new Thread(() -> serve(listener), "crowd-server");
            server.setDaemon(true);
            server.start();
            ExecutorService threads =
                    part.equals("burst") ? Executors.newFixedThreadPool(clients) : virtualThreads();
            AtomicInteger busy = new AtomicInteger();
            AtomicInteger connected = new AtomicInteger();
            CountDownLatch ready = new CountDownLatch(clients);
            CountDownLatch go = new CountDownLatch(1);
            String address = listener.address();
            String mode = part;
            List<Future<?>> outcomes = new ArrayList<>();
            for (int i = 0; i < clients; i++) {
                outcomes.add(
                        threads.submit(
                                () -> {
                                    ready.countDown();
                                    go.await();
                                    client(transport, address, mode, busy, connected);
                                    return null;
                                }));
            }
            if (!ready.await(BOUND_SECONDS, TimeUnit.SECONDS)) {
                throw new IOException("the clients did not start");
            }
            long start = System.nanoTime();
            go.countDown();
            for (Future<?> outcome : outcomes) {
                outcome.get(BOUND_SECONDS, TimeUnit.SECONDS);
            }
            double millis = (System.nanoTime() - start) / 1e6;
            threads.shutdown();
            emit(transport, benchmark, "time", "ms", millis);
            emit(transport, benchmark, "connected", "clients", connected.get());
            emit(transport, benchmark, "busy", "clients", busy.get());
        }
    }

    private static void client(
            Transport transport,
            String address,
            String part,
            AtomicInteger busy,
            AtomicInteger connected)
            throws Exception {
        byte[] one = new byte[1];
        while (true) {
            try (Transport.Connection c =
                    part.equals("crowd-wait")
                            ? transport.connectWaiting(address, BOUND_SECONDS)
                            : transport.connect(address, false)) {
                connected.incrementAndGet();
                if (c.read(one, 0, 1) != 1) {
                    throw new IOException("the server closed before its byte");
                }
                return;
            } catch (IOException e) {
                if (!busy(e)) {
                    throw e;
                }
                busy.incrementAndGet();
                if (part.equals("burst")) {
                    return;
                }
            }
            Thread.sleep(1);
        }
    }

    /**
     * Every instance of the pipe has its client (231), or the channel's listen backlog is full:
     * a connect from a virtual thread, which the JDK makes non-blocking, then fails with EAGAIN
     * instead of waiting for room.
     */
    private static boolean busy(IOException e) {
        String message = e.getMessage();
        return message != null
                && (message.contains("<231: ") || message.equals("Resource temporarily unavailable"));
    }

    private static void serve(Transport.Listener listener) {
        byte[] one = {1};
        try {
            while (true) {
                try (Transport.Connection c = listener.accept(false)) {
                    c.write(one, 0, 1);
                }
            }
        } catch (IOException closed) {
            // The listener closed at the end of the run.
        }
    }

    private static ExecutorService virtualThreads() throws ReflectiveOperationException {
        return (ExecutorService)
                Executors.class.getMethod("newVirtualThreadPerTaskExecutor").invoke(null);
    }

    private static void emit(
            Transport transport, String benchmark, String metric, String unit, double value) {
        System.out.printf("R,%s,%s,array,%s,%s,0,%.6g%n", transport.name(), benchmark, metric,
                unit, value);
    }

    private static void usage() {
        System.err.println(
                "usage: CrowdBench --transport NAME --part burst|crowd-retry|crowd-wait"
                        + " [--clients N]");
        System.exit(2);
    }
}
