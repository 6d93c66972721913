package quenbry.bench;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

/**
 * Many connections served by virtual threads, one per connection. Two parts:
 *
 * <ul>
 *   <li>{@code idle}: a server JVM accepts {@code --connections} clients of a second JVM, which
 *       opens them one after another from a platform thread and then sends nothing; the server
 *       reads each connection on a virtual thread of its own, which waits. Once every reader
 *       waits, the server counts its threads (the kernel's count, native threads included), its
 *       resident memory and its open descriptors, against the same figures taken before the
 *       first accept, after a collection each time: threads added, and resident bytes and
 *       descriptors per connection;
 *   <li>{@code echo}: one JVM, {@code --clients} virtual-thread clients at once, each making
 *       {@code --round-trips} 64-byte round trips with a server that echoes every connection on
 *       a virtual thread of its own: round trips per second over all clients.
 * </ul>
 *
 * <p>Prints lines of the form {@code R,transport,benchmark,array,metric,unit,round,value}.
 */
public final class ManyConnectionsBench {
    private static final long BOUND_SECONDS = 300;
    private static final int MESSAGE = 64;

    private ManyConnectionsBench() {}

    public static void main(String[] args) throws Exception {
        String transportName = null;
        String part = null;
        int connections = 1000;
        int roundTrips = 200;
        String address = null;
        for (int i = 0; i + 1 < args.length; i += 2) {
            switch (args[i]) {
                case "--transport": transportName = args[i + 1]; break;
                case "--part": part = args[i + 1]; break;
                case "--connections": connections = Integer.parseInt(args[i + 1]); break;
                case "--clients": connections = Integer.parseInt(args[i + 1]); break;
                case "--round-trips": roundTrips = Integer.parseInt(args[i + 1]); break;
                case "--address": address = args[i + 1]; break;
                default: usage();
            }
        }
        if (transportName == null || part == null || connections < 1 || roundTrips < 1
                || !List.of("idle", "echo", "idle-clients").contains(part)) {
            usage();
        }
        Transport transport = Transports.byName(transportName);
        switch (part) {
            case "idle": idle(transport, connections); break;
            case "idle-clients": idleClients(transport, address, connections); break;
            default: echo(transport, connections, roundTrips); break;
        }
    }

    private static void idle(Transport transport, int connections) throws Exception {
        ExecutorService virtual = virtualThreads();
        Queue<Thread> readers = new ConcurrentLinkedQueue<>();
        List<Transport.Connection> accepted = new ArrayList<>();
        List<Future<Integer>> reads = new ArrayList<>();
        try (Transport.Listener listener = transport.listen()) {
            Sample before = Sample.take();
            Process clients = startClients(transport, listener.address(), connections);
            try {
                for (int c = 0; c < connections; c++) {
                    Transport.Connection connection = listener.accept(false);
                    accepted.add(connection);
                    reads.add(
                            virtual.submit(
                                    () -> {
                                        readers.add(Thread.currentThread());
                                        return connection.read(new byte[1], 0, 1);
                                    }));
                }
                awaitAllWaiting(readers, reads, connections);
                Sample during = Sample.take();
                String benchmark = "idle-" + connections;
                emit(transport, benchmark, "threads-added", "threads", during.threads - before.threads);
                emit(transport, benchmark, "resident-per-connection", "B",
                        (double) (during.residentBytes - before.residentBytes) / connections);
                emit(transport, benchmark, "descriptors-per-connection", "descriptors",
                        (double) (during.descriptors - before.descriptors) / connections);
                clients.getOutputStream().close();
                for (Future<Integer> read : reads) {
                    if (read.get(BOUND_SECONDS, TimeUnit.SECONDS) != -1) {
                        throw new IOException("an idle client wrote");
                    }
                }
                if (!clients.waitFor(BOUND_SECONDS, TimeUnit.SECONDS) || clients.exitValue() != 0) {
                    throw new IOException("the clients' JVM failed");
                }
            } finally {
                // The descriptors go first: at the process's limit the JVM cannot open the
                // clients' /proc entry, without which it does not kill them.
                for (Transport.Connection connection : accepted) {
                    connection.close();
                }
                clients.destroyForcibly().waitFor(BOUND_SECONDS, TimeUnit.SECONDS);
                virtual.shutdownNow();
            }
        }
    }

    /** The other JVM of {@code idle}: same java, flags and class path as this one. */
    private static Process startClients(Transport transport, String address, int connections)
            throws IOException {
        List<String> command = new ArrayList<>();
        command.add(ProcessHandle.current().info().command().orElse("java"));
        command.addAll(ManagementFactory.getRuntimeMXBean().getInputArguments());
        command.add("-cp");
        command.add(System.getProperty("java.class.path"));
        command.add(ManyConnectionsBench.class.getName());
        command.addAll(List.of("--transport", transport.name(), "--part", "idle-clients",
                "--connections", String.valueOf(connections), "--address", address));
        return new ProcessBuilder(command)
                .redirectOutput(ProcessBuilder.Redirect.DISCARD)
                .redirectError(ProcessBuilder.Redirect.INHERIT)
                .start();
    }

    /** Opens the connections, holds them until standard input ends, then closes them. */
    private static void idleClients(Transport transport, String address, int connections)
            throws IOException {
        List<Transport.Connection> open = new ArrayList<>();
        try {
            for (int c = 0; c < connections; c++) {
                open.add(transport.connectWaiting(address, BOUND_SECONDS));
            }
            while (System.in.read() >= 0) {
                // Held until the server closes this input.
            }
        } finally {
            for (Transport.Connection connection : open) {
                connection.close();
            }
        }
    }

    private static void echo(Transport transport, int clients, int roundTrips) throws Exception {
        ExecutorService virtual = virtualThreads();
        try (Transport.Listener listener = transport.listen()) {
            Thread acceptor = new Thread(() -> serveEchoes(listener, virtual), "echo-acceptor");
            acceptor.setDaemon(true);
            acceptor.start();
            String address = listener.address();
            CountDownLatch ready = new CountDownLatch(clients);
            CountDownLatch go = new CountDownLatch(1);
            List<Future<?>> outcomes = new ArrayList<>();
            for (int i = 0; i < clients; i++) {
                outcomes.add(
                        virtual.submit(
                                () -> {
                                    try (Transport.Connection c = connect(transport, address)) {
                                        byte[] sent = new byte[MESSAGE];
                                        byte[] got = new byte[MESSAGE];
                                        ready.countDown();
                                        go.await();
                                        for (int n = 0; n < roundTrips; n++) {
                                            sent[0] = (byte) n;
                                            c.write(sent, 0, MESSAGE);
                                            readFully(c, got);
                                            if (got[0] != sent[0]) {
                                                throw new IOException("echo out of order");
                                            }
                                        }
                                    }
                                    return null;
                                }));
            }
            if (!ready.await(BOUND_SECONDS, TimeUnit.SECONDS)) {
                throw new IOException("the clients did not connect");
            }
            long start = System.nanoTime();
            go.countDown();
            for (Future<?> outcome : outcomes) {
                outcome.get(BOUND_SECONDS, TimeUnit.SECONDS);
            }
            double seconds = (System.nanoTime() - start) / 1e9;
            emit(transport, "echo-" + clients, "rate", "round trips/s",
                    (double) clients * roundTrips / seconds);
        } finally {
            virtual.shutdownNow();
        }
    }

    /**
     * Connects, trying again 1 ms after each failure for want of room: the JDK's channel has no
     * waiting connect, and one from a virtual thread fails with EAGAIN while the listen backlog
     * is full.
     */
    private static Transport.Connection connect(Transport transport, String address)
            throws IOException, InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(BOUND_SECONDS);
        while (true) {
            try {
                return transport.connectWaiting(address, BOUND_SECONDS);
            } catch (IOException e) {
                if (!"Resource temporarily unavailable".equals(e.getMessage())
                        || System.nanoTime() > deadline) {
                    throw e;
                }
            }
            Thread.sleep(1);
        }
    }

    private static void serveEchoes(Transport.Listener listener, ExecutorService virtual) {
        try {
            while (true) {
                Transport.Connection c = listener.accept(false);
                virtual.submit(
                        () -> {
                            try (Transport.Connection connection = c) {
                                byte[] buffer = new byte[MESSAGE];
                                int count;
                                while ((count = connection.read(buffer, 0, MESSAGE)) > 0) {
                                    connection.write(buffer, 0, count);
                                }
                            }
                            return null;
                        });
            }
        } catch (IOException closed) {
            // The listener closed at the end of the run.
        }
    }

    private static void readFully(Transport.Connection c, byte[] into) throws IOException {
        int done = 0;
        while (done < into.length) {
            int count = c.read(into, done, into.length - done);
            if (count < 0) {
                throw new IOException("the server closed");
            }
            done += count;
        }
    }

    /**
     * Waits until {@code count} threads have joined {@code threads} and each of them waits; a
     * read that ended meanwhile (one that failed to start) ends the wait with its failure.
     */
    private static void awaitAllWaiting(Queue<Thread> threads, List<Future<Integer>> reads,
            int count) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(BOUND_SECONDS);
        while (threads.size() < count
                || threads.stream().anyMatch(t -> t.getState() != Thread.State.WAITING)) {
            for (Future<Integer> read : reads) {
                if (read.isDone()) {
                    throw new IOException("a read ended before its client wrote: " + read.get());
                }
            }
            if (System.nanoTime() > deadline) {
                throw new IOException("the readers never all waited");
            }
            Thread.sleep(10);
        }
    }

    /** The process's thread count, resident memory and open descriptors, after a collection. */
    private static final class Sample {
        final long threads;
        final long residentBytes;
        final long descriptors;

        private Sample(long threads, long residentBytes, long descriptors) {
            this.threads = threads;
            this.residentBytes = residentBytes;
            this.descriptors = descriptors;
        }

        static Sample take() throws IOException {
            System.gc();
            long threads = -1;
            long resident = -1;
            for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
                if (line.startsWith("Threads:")) {
                    threads = Long.parseLong(line.substring(8).trim());
                } else if (line.startsWith("VmRSS:")) {
                    resident = Long.parseLong(line.substring(6).replace("kB", "").trim()) * 1024;
                }
            }
            if (threads < 0 || resident < 0) {
                throw new IOException("no Threads or VmRSS in /proc/self/status");
            }
            long descriptors;
            try (java.util.stream.Stream<java.nio.file.Path> open =
                    Files.list(Paths.get("/proc/self/fd"))) {
                descriptors = open.count();
            }
            return new Sample(threads, resident, descriptors);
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
                "usage: ManyConnectionsBench --transport NAME --part idle|echo"
                        + " [--connections N] [--clients N] [--round-trips N]");
        System.exit(2);
    }
}
