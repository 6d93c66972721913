package quenbry.pipes.tool;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import quenbry.pipes.NamedPipe;
import quenbry.pipes.NamedPipeServer;
import quenbry.pipes.PipeMode;

/**
 * The demo: a server JVM and a client JVM, started as separate processes, exchange messages
 * over a message pipe and a stream of test data over a byte-stream pipe.
 */
final class Demo {
    static final long DEFAULT_BYTES = 32L << 20;
    private static final int MESSAGE_SIZE = 64;
    private static final String[] GREETINGS = {
        "hello from the client JVM", "named pipes carry whole messages", "one reply per message"
    };

    private Demo() {}

    /** Starts the two JVMs, relays their output and waits (boundedly) for both. */
    static int run(PipeTool.Options options, PrintStream out, PrintStream err)
            throws IOException, InterruptedException {
        String name = "quenbry-demo-" + ProcessHandle.current().pid();
        long bytes = options.bytes >= 0 ? options.bytes : DEFAULT_BYTES;
        out.println("demo: server and client in two JVMs on " + NamedPipe.path(name) + "-*");
        Process server =
                new ProcessBuilder(PipeTool.javaCommand("demo-server", name))
                        .redirectErrorStream(true)
                        .start();
        CountDownLatch ready = new CountDownLatch(1);
        AtomicBoolean listening = new AtomicBoolean();
        Thread serverRelay = relay(server, "[server JVM] ", out, ready, listening);
        if (!ready.await(30, TimeUnit.SECONDS) || !listening.get()) {
            server.destroyForcibly();
            err.println(PipeTool.PROGRAM + ": error: the server JVM did not start listening");
            return PipeTool.EXIT_FAILURE;
        }
        Process client =
                new ProcessBuilder(
                                PipeTool.javaCommand(
                                        "demo-client",
                                        name,
                                        "--bytes",
                                        "" + bytes,
                                        "--messages",
                                        "" + options.messages))
                        .redirectErrorStream(true)
                        .start();
        Thread clientRelay = relay(client, "[client JVM] ", out, null, null);
        int clientCode = PipeTool.waitFor(client, 300, "the client JVM");
        if (clientCode != 0) {
            server.destroyForcibly();
        }
        int serverCode = PipeTool.waitFor(server, 60, "the server JVM");
        clientRelay.join(TimeUnit.SECONDS.toMillis(10));
        serverRelay.join(TimeUnit.SECONDS.toMillis(10));
        if (clientCode != 0 || serverCode != 0) {
            err.println(
                    PipeTool.PROGRAM
                            + ": error: demo failed (client exit "
                            + clientCode
                            + ", server exit "
                            + serverCode
                            + ")");
            return PipeTool.EXIT_FAILURE;
        }
        out.println("demo: done");
        return 0;
    }

    private static Thread relay(
            Process process,
            String prefix,
            PrintStream out,
            CountDownLatch ready,
            AtomicBoolean listening) {
        Thread thread =
                new Thread(
                        () -> {
                            try (BufferedReader lines = PipeTool.lines(process.getInputStream())) {
                                String line;
                                while ((line = lines.readLine()) != null) {
                                    synchronized (out) {
                                        out.println(prefix + line);
                                    }
                                    if (ready != null && line.startsWith("listening")) {
                                        listening.set(true);
                                        ready.countDown();
                                    }
                                }
                            } catch (IOException e) {
                                synchronized (out) {
                                    out.println(prefix + "(output lost: " + e.getMessage() + ")");
                                }
                            } finally {
                                // A child that ends without listening need not be waited for.
                                if (ready != null) {
                                    ready.countDown();
                                }
                            }
                        },
                        "relay " + prefix.trim());
        thread.setDaemon(true);
        thread.start();
        return thread;
    }

    /** The server JVM: one message connection, then one stream connection, each echoed. */
    static int server(PipeTool.Options options, PrintStream out, PrintStream err)
            throws IOException {
        String messages = NamedPipe.path(options.name + "-messages");
        String stream = NamedPipe.path(options.name + "-stream");
        try (NamedPipeServer messageServer = NamedPipeServer.create(messages, PipeMode.MESSAGE);
                NamedPipeServer streamServer = NamedPipeServer.create(stream, PipeMode.STREAM)) {
            out.println("listening on " + messages + " (message) and " + stream + " (stream)");
            out.flush();
            try (NamedPipe pipe = messageServer.accept()) {
                long echoed = PipeTool.echo(pipe, options.bufferSize);
                out.println("message connection closed by the client, " + echoed + " bytes echoed");
            }
            try (NamedPipe pipe = streamServer.accept()) {
                long echoed = PipeTool.echo(pipe, options.bufferSize);
                out.println("stream connection closed by the client, " + echoed + " bytes echoed");
            }
        }
        return 0;
    }

    /** The client JVM: greetings and timed round trips, then the stream. */
    static int client(PipeTool.Options options, PrintStream out)
            throws IOException, InterruptedException {
        try (NamedPipe pipe = NamedPipe.open(options.name + "-messages", PipeMode.MESSAGE)) {
            pipe.setTimeout(30_000);
            out.println("connected to " + pipe.name());
            byte[] reply = new byte[options.bufferSize];
            for (String text : GREETINGS) {
                byte[] message = text.getBytes(StandardCharsets.UTF_8);
                pipe.write(message);
                int got = PipeTool.readReply(pipe, reply, message.length);
                out.println("reply: " + new String(reply, 0, got, StandardCharsets.UTF_8));
            }
            Figures.roundTrips(pipe, options.messages, MESSAGE_SIZE, out);
        }
        long bytes = options.bytes >= 0 ? options.bytes : DEFAULT_BYTES;
        try (NamedPipe pipe = NamedPipe.open(options.name + "-stream", PipeMode.STREAM)) {
            pipe.setTimeout(30_000);
            out.println("connected to " + pipe.name());
            Figures.stream(pipe, bytes, options.bufferSize, out);
        }
        return 0;
    }
}
