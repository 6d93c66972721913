package quenbry.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;

/**
 * The pipe benchmarks for one Java transport, in two JVMs: {@code client} starts a second JVM as
 * the server and measures. Both sides walk the same script (ping-pong, one-way transfers, connection
 * set-up), so no control messages travel besides the benchmark's own bytes. Warm-up rounds run
 * every code path at full size before the measured rounds and are not reported. {@code --phases}
 * picks parts of the script; {@code connect-scale} opens connections for a time budget per round
 * beside {@code --idle} connections held open, and ends itself with a last connection carrying
 * 'e'. {@code --threads platform,virtual} runs the ping-pong once on a platform thread and once on
 * a virtual thread (Java 21 and later) of the client, as benchmarks of their own.
 * Output, one line per figure: "R,transport,benchmark,variant,metric,unit,round,value".
 */
public final class PipeBench {
    private static final int PING_SIZE = 64;
    private static final int[] CHUNKS = {64 * 1024, 4 * 1024};
    private static final String[] CHUNK_NAMES = {"throughput-64k", "throughput-4k"};
    private static final boolean[] MODES = {true, false};
    private static final ThreadMXBean THREADS = ManagementFactory.getThreadMXBean();

    private final Transport transport;
    private final int rounds;
    private final int warmup;
    private final long sizeBytes;
    private final int pingpong;
    private final int connects;
    private final List<String> phases;
    private final int idle;
    private final int budgetMs;
    private final List<String> threads;

    private PipeBench(Transport transport, int rounds, int warmup, long sizeBytes, int pingpong,
            int connects, List<String> phases, int idle, int budgetMs, List<String> threads) {
        this.transport = transport;
        this.rounds = rounds;
        this.warmup = warmup;
        this.sizeBytes = sizeBytes;
        this.pingpong = pingpong;
        this.connects = connects;
        this.phases = phases;
        this.idle = idle;
        this.budgetMs = budgetMs;
        this.threads = threads;
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 1 || !(args[0].equals("client") || args[0].equals("server"))) {
            usage();
        }
        String transportName = null;
        int rounds = 5;
        int warmup = 1;
        long sizeMiB = 256;
        int pingpong = 20000;
        int connects = 2000;
        String phases = "pingpong,throughput,connect";
        int idle = 0;
        int budgetMs = 1000;
        String threads = null;
        for (int i = 1; i + 1 < args.length; i += 2) {
            String value = args[i + 1];
            switch (args[i]) {
                case "--transport": transportName = value; break;
                case "--rounds": rounds = Integer.parseInt(value); break;
                case "--warmup": warmup = Integer.parseInt(value); break;
                case "--size-mib": sizeMiB = Long.parseLong(value); break;
                case "--pingpong": pingpong = Integer.parseInt(value); break;
                case "--connects": connects = Integer.parseInt(value); break;
                case "--phases": phases = value; break;
                case "--idle": idle = Integer.parseInt(value); break;
                case "--budget-ms": budgetMs = Integer.parseInt(value); break;
                case "--threads": threads = value; break;
                default: usage();
            }
        }
        List<String> phaseList = Arrays.asList(phases.split(","));
        List<String> threadList = threads == null ? List.of() : Arrays.asList(threads.split(","));
        if (transportName == null || rounds < 1 || warmup < 0 || sizeMiB < 1 || pingpong < 1
                || connects < 1 || idle < 0 || budgetMs < 1
                || !List.of("pingpong", "throughput", "connect", "connect-scale")
                        .containsAll(phaseList)
                || (phaseList.contains("connect-scale") && phaseList.size() > 1)
                || !List.of("platform", "virtual").containsAll(threadList)) {
            usage();
        }
        PipeBench bench = new PipeBench(Transports.byName(transportName), rounds, warmup,
                sizeMiB * 1024 * 1024, pingpong, connects, phaseList, idle, budgetMs, threadList);
        if (args[0].equals("server")) {
            bench.serve();
        } else {
            bench.measure(args);
        }
    }

    private static void usage() {
        System.err.println("usage: PipeBench client|server --transport NAME [--rounds N]"
                + " [--warmup N] [--size-mib N] [--pingpong N] [--connects N]\n"
                + "  [--phases pingpong,throughput,connect | --phases connect-scale] [--idle N]"
                + " [--budget-ms N] [--threads platform,virtual]\n"
                + "transports: " + Transports.names());
        System.exit(2);
    }

    private void serve() throws IOException {
        try (Transport.Listener listener = transport.listen()) {
            System.out.println("READY " + listener.address());
            System.out.flush();
            for (int kinds = phases.contains("pingpong") ? Math.max(threads.size(), 1) : 0;
                    kinds > 0; --kinds) {
                for (boolean direct : MODES) {
                    try (Transport.Connection c = listener.accept(direct)) {
                        Buffer buffer = new Buffer(direct, PING_SIZE);
                        while (buffer.readExactly(c, PING_SIZE)) {
                            buffer.write(c, PING_SIZE);
                        }
                    }
                }
            }
            for (int chunk : phases.contains("throughput") ? CHUNKS : new int[0]) {
                for (boolean direct : MODES) {
                    Buffer buffer = new Buffer(direct, chunk);
                    Buffer ack = new Buffer(direct, 1);
                    for (int r = 0; r < warmup + rounds; ++r) {
                        try (Transport.Connection c = listener.accept(direct)) {
                            long left = sizeBytes;
                            while (left > 0) {
                                int got = buffer.read(c, (int) Math.min(left, chunk));
                                if (got < 0) {
                                    throw new IOException("end of stream with " + left + " to go");
                                }
                                left -= got;
                            }
                            ack.write(c, 1);
                        }
                    }
                }
            }
            for (int r = 0; phases.contains("connect") && r < warmup + rounds; ++r) {
                for (int i = 0; i < connects; ++i) {
                    echoOne(listener);
                }
            }
            if (phases.contains("connect-scale")) {
                List<Transport.Connection> held = new ArrayList<>();
                try {
                    byte[] one = new byte[1];
                    for (int i = 0; i < idle; ++i) {
                        Transport.Connection c = listener.accept(false);
                        held.add(c);
                        if (c.read(one, 0, 1) != 1) {
                            throw new IOException("no byte from an idle client");
                        }
                        c.write(one, 0, 1);
                    }
                    while (echoOne(listener)) {
                        // Until the client's last connection says the phase is over.
                    }
                } finally {
                    for (Transport.Connection c : held) {
                        c.close();
                    }
                }
            }
        }
    }

    /** Accepts one connection and echoes its byte; false when that byte was the end mark 'e'. */
    private static boolean echoOne(Transport.Listener listener) throws IOException {
        byte[] one = new byte[1];
        try (Transport.Connection c = listener.accept(false)) {
            if (c.read(one, 0, 1) != 1) {
                throw new IOException("no byte from the client");
            }
            c.write(one, 0, 1);
        }
        return one[0] != 'e';
    }

    private void measure(String[] args) throws Exception {
        Process server = startServer(args);
        try {
            String address = awaitReady(server);
            if (phases.contains("pingpong")) {
                if (threads.isEmpty()) {
                    runPingPong(address, "pingpong-64");
                }
                for (String kind : threads) {
                    runOn(kind, () -> {
                        runPingPong(address, "pingpong-64-" + kind);
                        return null;
                    });
                }
            }
            if (phases.contains("throughput")) {
                runThroughput(address);
            }
            if (phases.contains("connect")) {
                runConnect(address);
            }
            if (phases.contains("connect-scale")) {
                runConnectScale(address);
            }
            if (!server.waitFor(60, TimeUnit.SECONDS)) {
                throw new IOException("the server JVM did not end");
            }
            if (server.exitValue() != 0) {
                throw new IOException("the server JVM failed with exit code " + server.exitValue());
            }
        } finally {
            server.destroyForcibly();
        }
    }

    /**
     * Runs the work on a new thread of the given kind and waits for it. Virtual threads are made
     * through reflection, so that these classes still compile for and run on Java 17.
     */
    private static void runOn(String kind, Callable<Void> work) throws Exception {
        ExecutorService executor;
        if (kind.equals("virtual")) {
            executor = (ExecutorService) Executors.class
                    .getMethod("newVirtualThreadPerTaskExecutor").invoke(null);
        } else {
            executor = Executors.newSingleThreadExecutor();
        }
        try {
            executor.submit(work).get();
        } catch (ExecutionException e) {
            if (e.getCause() instanceof Exception) {
                throw (Exception) e.getCause();
            }
            throw e;
        } finally {
            executor.shutdown();
        }
    }

    private Process startServer(String[] args) throws IOException {
        List<String> command = new ArrayList<>();
        String serverCpu = System.getenv("BENCH_SERVER_CPU");
        if (serverCpu != null && !serverCpu.isEmpty()) {
            // run.sh puts this process on one CPU and its server on another.
            command.addAll(Arrays.asList("taskset", "-c", serverCpu));
        }
        command.add(ProcessHandle.current().info().command().orElse("java"));
        command.addAll(ManagementFactory.getRuntimeMXBean().getInputArguments());
        command.add("-cp");
        command.add(System.getProperty("java.class.path"));
        command.add(PipeBench.class.getName());
        command.add("server");
        command.addAll(Arrays.asList(args).subList(1, args.length));
        return new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
    }

    private static String awaitReady(Process server) throws IOException {
        BufferedReader lines = new BufferedReader(
                new InputStreamReader(server.getInputStream(), StandardCharsets.UTF_8));
        for (String line; (line = lines.readLine()) != null;) {
            if (line.startsWith("READY ")) {
                return line.substring("READY ".length());
            }
        }
        throw new IOException("the server JVM ended before it was ready");
    }

    /** Java heap bytes the measuring thread has allocated so far: "no allocation" made visible. */
    private static long allocatedBytes() {
        return ((com.sun.management.ThreadMXBean) THREADS).getThreadAllocatedBytes(
                Thread.currentThread().getId());
    }

    private void emit(String benchmark, boolean direct, String metric, String unit, int round,
            double value) {
        System.out.printf("R,%s,%s,%s,%s,%s,%d,%.6g%n", transport.name(), benchmark,
                direct ? "direct" : "array", metric, unit, round, value);
    }

    private void runPingPong(String address, String benchmark) throws IOException {
        long[] samples = new long[pingpong];
        for (boolean direct : MODES) {
            try (Transport.Connection c = transport.connect(address, direct)) {
                Buffer buffer = new Buffer(direct, PING_SIZE);
                for (int r = 0; r < warmup + rounds; ++r) {
                    if (r >= warmup) {
                        Marks.begin();
                    }
                    long allocated = allocatedBytes();
                    for (int i = 0; i < pingpong; ++i) {
                        long start = System.nanoTime();
                        buffer.write(c, PING_SIZE);
                        if (!buffer.readExactly(c, PING_SIZE)) {
                            throw new IOException("the server closed during ping-pong");
                        }
                        samples[i] = System.nanoTime() - start;
                    }
                    allocated = allocatedBytes() - allocated;
                    if (r >= warmup) {
                        Marks.end(transport.name(), benchmark, direct ? "direct" : "array",
                                pingpong, r - warmup);
                        // A virtual thread's allocation is not counted per thread by every JDK.
                        if (benchmark.equals("pingpong-64")) {
                            emit(benchmark, direct, "alloc", "B", r - warmup,
                                    allocated / (double) pingpong);
                        }
                        Arrays.sort(samples);
                        emit(benchmark, direct, "median", "us", r - warmup,
                                samples[pingpong / 2] / 1e3);
                        emit(benchmark, direct, "p99", "us", r - warmup,
                                samples[(int) ((pingpong - 1) * 0.99)] / 1e3);
                    }
                }
            }
        }
    }

    private void runThroughput(String address) throws IOException {
        for (int k = 0; k < CHUNKS.length; ++k) {
            int chunk = CHUNKS[k];
            for (boolean direct : MODES) {
                Buffer buffer = new Buffer(direct, chunk);
                buffer.fill((byte) 'x');
                Buffer ack = new Buffer(direct, 1);
                for (int r = 0; r < warmup + rounds; ++r) {
                    try (Transport.Connection c = transport.connect(address, direct)) {
                        if (r >= warmup) {
                            Marks.begin();
                        }
                        long allocated = allocatedBytes();
                        long writes = 0;
                        long start = System.nanoTime();
                        long left = sizeBytes;
                        while (left > 0) {
                            int n = (int) Math.min(left, chunk);
                            buffer.write(c, n);
                            left -= n;
                            ++writes;
                        }
                        if (!ack.readExactly(c, 1)) {
                            throw new IOException("no acknowledgement from the server");
                        }
                        double seconds = (System.nanoTime() - start) / 1e9;
                        allocated = allocatedBytes() - allocated;
                        if (r >= warmup) {
                            Marks.end(transport.name(), CHUNK_NAMES[k],
                                    direct ? "direct" : "array", sizeBytes / (1024.0 * 1024.0),
                                    r - warmup);
                            emit(CHUNK_NAMES[k], direct, "rate", "MiB/s", r - warmup,
                                    sizeBytes / (1024.0 * 1024.0) / seconds);
                            emit(CHUNK_NAMES[k], direct, "alloc", "B", r - warmup,
                                    allocated / (double) writes);
                        }
                    }
                }
            }
        }
    }

    private void runConnect(String address) throws IOException {
        for (int r = 0; r < warmup + rounds; ++r) {
            if (r >= warmup) {
                Marks.begin();
            }
            long start = System.nanoTime();
            for (int i = 0; i < connects; ++i) {
                connectOnce(address, (byte) 'c');
            }
            double seconds = (System.nanoTime() - start) / 1e9;
            if (r >= warmup) {
                Marks.end(transport.name(), "connect", "array", connects, r - warmup);
                emit("connect", false, "rate", "1/s", r - warmup, connects / seconds);
            }
        }
    }

    /**
     * Connections per second beside {@code idle} open ones, each round for {@code budgetMs} at
     * most (at least one connection, at most {@code connects}), so that a slow level still ends.
     */
    private void runConnectScale(String address) throws IOException {
        List<Transport.Connection> held = new ArrayList<>();
        try {
            // Each idle connection makes one round trip, so the server has taken it (and, for a
            // pipe, made its next instance) before the next one opens.
            byte[] one = {'i'};
            for (int i = 0; i < idle; ++i) {
                Transport.Connection c = transport.connect(address, false);
                held.add(c);
                c.write(one, 0, 1);
                if (c.read(one, 0, 1) != 1) {
                    throw new IOException("no byte from the server");
                }
            }
            for (int r = 0; r < warmup + rounds; ++r) {
                long start = System.nanoTime();
                long budget = start + budgetMs * 1_000_000L;
                int done = 0;
                while (done < connects && (done == 0 || System.nanoTime() - budget < 0)) {
                    connectOnce(address, (byte) 'c');
                    ++done;
                }
                double seconds = (System.nanoTime() - start) / 1e9;
                if (r >= warmup) {
                    emit("connect-scale", false, "rate", "1/s", r - warmup, done / seconds);
                }
            }
            connectOnce(address, (byte) 'e');
        } finally {
            for (Transport.Connection c : held) {
                c.close();
            }
        }
    }

    /** One connection of the connection benchmarks: open, one byte each way, close. */
    private void connectOnce(String address, byte mark) throws IOException {
        byte[] one = {mark};
        try (Transport.Connection c = transport.connect(address, false)) {
            c.write(one, 0, 1);
            if (c.read(one, 0, 1) != 1) {
                throw new IOException("no byte from the server");
            }
        }
    }

    /** One buffer of either kind, so that both sides of every phase share one code path. */
    private static final class Buffer {
        private final ByteBuffer direct;
        private final byte[] array;

        Buffer(boolean isDirect, int size) {
            direct = isDirect ? ByteBuffer.allocateDirect(size) : null;
            array = isDirect ? null : new byte[size];
        }

        void fill(byte value) {
            if (direct != null) {
                while (direct.hasRemaining()) {
                    direct.put(value);
                }
                direct.clear();
            } else {
                Arrays.fill(array, value);
            }
        }

        int read(Transport.Connection c, int length) throws IOException {
            if (direct != null) {
                direct.clear().limit(length);
                return c.read(direct);
            }
            return c.read(array, 0, length);
        }

        /** Reads exactly {@code length} bytes; false at end of stream before the first byte. */
        boolean readExactly(Transport.Connection c, int length) throws IOException {
            int have = 0;
            while (have < length) {
                int got;
                if (direct != null) {
                    direct.limit(length).position(have);
                    got = c.read(direct);
                } else {
                    got = c.read(array, have, length - have);
                }
                if (got < 0) {
                    if (have == 0) {
                        return false;
                    }
                    throw new IOException("end of stream inside a message");
                }
                have += got;
            }
            return true;
        }

        void write(Transport.Connection c, int length) throws IOException {
            if (direct != null) {
                direct.clear().limit(length);
                c.write(direct);
            } else {
                c.write(array, 0, length);
            }
        }
    }
}
