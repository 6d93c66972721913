package quenbry.pipes.tool;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PipedInputStream;
import java.io.PipedOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;
import quenbry.pipes.NamedPipe;
import quenbry.pipes.NamedPipeServer;
import quenbry.pipes.PipeMode;
import quenbry.pipes.TestNames;

/** The tool's own loops and waits, run inside this JVM. */
class PipeToolTest {
    private static final Duration BOUND = Duration.ofSeconds(20);

    @Test
    void aFailedAcceptEndsServingInsteadOfRepeating() throws Exception {
        NamedPipeServer server = NamedPipeServer.create(TestNames.unique("tool"), PipeMode.STREAM);
        // A closed server fails every accept, as one does whose connect has failed.
        server.close();
        PipeTool.Options options = PipeTool.Options.parse(new String[] {"serve", "x"});
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        PrintStream out = new PrintStream(new ByteArrayOutputStream());
        ByteArrayInputStream in = new ByteArrayInputStream(new byte[0]);
        IOException failure =
                assertTimeoutPreemptively(
                        BOUND,
                        () ->
                                assertThrows(
                                        IOException.class,
                                        () ->
                                                PipeTool.serveConnections(
                                                        server,
                                                        options,
                                                        in,
                                                        out,
                                                        new PrintStream(err))));
        assertEquals("Pipe server closed", failure.getMessage());
        assertEquals("", err.toString(StandardCharsets.UTF_8));
    }

    @Test
    void theBridgeEndsNormallyWhenItsSenderClosesBetweenTwoReads() throws Exception {
        String name = TestNames.unique("bridge");
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.STREAM);
                NamedPipe pipe = NamedPipe.open(name, PipeMode.STREAM);
                NamedPipe peer = server.accept()) {
            peer.write("reply".getBytes(StandardCharsets.US_ASCII));
            CountDownLatch copying = new CountDownLatch(1);
            ByteArrayOutputStream copied = new ByteArrayOutputStream();
            // Standard input ends only once the reply is being copied out, and the copy takes
            // long enough for the sender to close the pipe before the next read begins.
            InputStream in =
                    new InputStream() {
                        @Override
                        public int read() throws IOException {
                            try {
                                copying.await(BOUND.toSeconds(), TimeUnit.SECONDS);
                            } catch (InterruptedException e) {
                                throw new IOException(e);
                            }
                            return -1;
                        }
                    };
            OutputStream out =
                    new OutputStream() {
                        @Override
                        public void write(int b) {
                            copied.write(b);
                        }

                        @Override
                        public void write(byte[] bytes, int offset, int length) {
                            copied.write(bytes, offset, length);
                            copying.countDown();
                            try {
                                Thread.sleep(500);
                            } catch (InterruptedException e) {
                                Thread.currentThread().interrupt();
                            }
                        }
                    };
            assertTimeoutPreemptively(BOUND, () -> PipeTool.bridge(pipe, in, out, 4096, 0));
            assertEquals("reply", copied.toString(StandardCharsets.US_ASCII));
            assertFalse(pipe.isOpen());
        }
    }

    @Test
    void theBridgeCopiesOnPastAnEmptyMessage() throws Exception {
        String name = TestNames.unique("bridge-empty");
        CountDownLatch done = new CountDownLatch(1);
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.MESSAGE);
                NamedPipe pipe = NamedPipe.open(name, PipeMode.MESSAGE)) {
            try (NamedPipe peer = server.accept()) {
                peer.write(new byte[0]);
                peer.write("after".getBytes(StandardCharsets.US_ASCII));
            }
            // Standard input stays open: only the peer's close ends the bridge.
            InputStream in =
                    new InputStream() {
                        @Override
                        public int read() throws IOException {
                            try {
                                done.await();
                            } catch (InterruptedException e) {
                                throw new IOException(e);
                            }
                            return -1;
                        }
                    };
            ByteArrayOutputStream copied = new ByteArrayOutputStream();
            assertTimeoutPreemptively(BOUND, () -> PipeTool.bridge(pipe, in, copied, 4096, 0));
            assertEquals("after", copied.toString(StandardCharsets.US_ASCII));
        } finally {
            done.countDown();
        }
    }

    @ParameterizedTest
    @EnumSource(PipeMode.class)
    void standardInputGoesToTheNextConnectionWhenOneEndsFirst(PipeMode mode) throws Exception {
        String name = TestNames.unique("stdio-next");
        PipedOutputStream feed = new PipedOutputStream();
        PipedInputStream in = new PipedInputStream(feed, 65536);
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        PipeTool.Options options =
                PipeTool.Options.parse(
                        new String[] {
                            "serve",
                            mode == PipeMode.MESSAGE ? "--message" : "--stream",
                            "--stdio",
                            "--count",
                            "2",
                            "--linger",
                            "0",
                            name
                        });
        try (NamedPipeServer server = NamedPipeServer.create(name, mode)) {
            CompletableFuture<Void> serving =
                    CompletableFuture.runAsync(
                            () -> {
                                try {
                                    PipeTool.serveConnections(
                                            server,
                                            options,
                                            in,
                                            new PrintStream(new ByteArrayOutputStream()),
                                            new PrintStream(err, true, "UTF-8"));
                                } catch (IOException e) {
                                    throw new java.io.UncheckedIOException(e);
                                }
                            });
            // The first client leaves before standard input has anything for it.
            NamedPipe.open(name, mode, Duration.ofSeconds(30)).close();
            try (NamedPipe second = NamedPipe.open(name, mode, Duration.ofSeconds(30))) {
                for (String part : new String[] {"one", "two", "three", "four"}) {
                    feed.write(part.getBytes(StandardCharsets.US_ASCII));
                    feed.flush();
                }
                feed.close();
                ByteArrayOutputStream received = new ByteArrayOutputStream();
                byte[] chunk = new byte[4096];
                assertTimeoutPreemptively(
                        BOUND,
                        () -> {
                            int count;
                            while ((count = second.read(chunk, 0, chunk.length)) >= 0) {
                                received.write(chunk, 0, count);
                            }
                        });
                assertEquals(
                        "onetwothreefour",
                        received.toString(StandardCharsets.US_ASCII),
                        err.toString(StandardCharsets.UTF_8));
            }
            assertTimeoutPreemptively(BOUND, () -> serving.get());
        }
    }

    @Test
    void sendReadsRepliesLongerThanItsBufferSize() throws Exception {
        for (PipeMode mode : PipeMode.values()) {
            String name = TestNames.unique("long-reply");
            try (NamedPipeServer server = NamedPipeServer.create(name, mode, 65536, 65536)) {
                Thread echo =
                        new Thread(
                                () -> {
                                    try (NamedPipe pipe = server.accept()) {
                                        EchoAccess.echo(pipe);
                                    } catch (IOException e) {
                                        // The test's own assertions report what went wrong.
                                    }
                                });
                echo.setDaemon(true);
                echo.start();
                ByteArrayOutputStream out = new ByteArrayOutputStream();
                ByteArrayOutputStream err = new ByteArrayOutputStream();
                String[] args = {
                    "send", mode == PipeMode.MESSAGE ? "--message" : "--stream",
                    "--buffer-size", "4", "--timeout", "10000", name, "hello world", "hi"
                };
                int code =
                        assertTimeoutPreemptively(
                                BOUND,
                                () ->
                                        PipeTool.run(
                                                args,
                                                new ByteArrayInputStream(new byte[0]),
                                                new PrintStream(out, true, "UTF-8"),
                                                new PrintStream(err, true, "UTF-8")));
                assertEquals(0, code, mode + ": " + err.toString(StandardCharsets.UTF_8));
                String[] lines = out.toString(StandardCharsets.UTF_8).split("\\R");
                assertTrue(
                        lines[0].matches("reply: hello world \\(\\d+ us round trip\\)"),
                        mode + ": " + lines[0]);
                assertTrue(
                        lines[1].matches("reply: hi \\(\\d+ us round trip\\)"),
                        mode + ": " + lines[1]);
                echo.join(BOUND.toMillis());
            }
        }
        assertThrows(
                IllegalArgumentException.class,
                () -> PipeTool.readReply(null, new byte[4], 5));
    }

    @Test
    void aChildThatOutlivesItsWaitIsKilledAndReportedAsAFailure() throws Exception {
        Process child =
                new ProcessBuilder(
                                System.getProperty("quenbry.pipes.test.java", "java"),
                                "-jar",
                                System.getProperty("quenbry.pipes.test.jar"),
                                "serve",
                                TestNames.unique("lingering"))
                        .redirectErrorStream(true)
                        .redirectOutput(ProcessBuilder.Redirect.DISCARD)
                        .start();
        try {
            IOException failure =
                    assertThrows(IOException.class, () -> PipeTool.waitFor(child, 1, "the child"));
            assertEquals("the child did not finish within 1 s", failure.getMessage());
            assertTrue(child.waitFor(BOUND.toSeconds(), TimeUnit.SECONDS), "not killed");
            assertFalse(child.isAlive());
        } finally {
            child.destroyForcibly();
        }
    }

    /** Where connect's sender is when the server closes the pipe. */
    enum SenderAt {
        /** Inside a write that the server, reading nothing, cannot let finish. */
        WRITE,
        /** Waiting for standard input, which has nothing for it. */
        INPUT
    }

    static Stream<Arguments> serverClosesWhileTheSenderIs() {
        return Stream.of(
                Arguments.of(PipeMode.STREAM, SenderAt.WRITE),
                Arguments.of(PipeMode.MESSAGE, SenderAt.WRITE),
                Arguments.of(PipeMode.STREAM, SenderAt.INPUT));
    }

    /**
     * The server's close is connect's normal end, whatever its sender is doing then: a write
     * it cuts short is no failure, since what the server did not read is dropped just the same
     * when it reached the pipe's buffer before the close. A status line says so.
     */
    @ParameterizedTest(name = "{0}, sender in {1}")
    @MethodSource("serverClosesWhileTheSenderIs")
    void theServersCloseEndsConnectWithSuccessWhateverItsSenderIsDoing(
            PipeMode mode, SenderAt at) throws Exception {
        String name = TestNames.unique("close-mid-write");
        CountDownLatch released = new CountDownLatch(1);
        InputStream in = at == SenderAt.WRITE ? endlessInput() : inputHeldUntil(released);
        try (NamedPipeServer server = NamedPipeServer.create(name, mode)) {
            // Each chunk far larger than the pipe's buffers: the first write cannot finish
            // while the server reads nothing.
            CompletableFuture<Run> connect =
                    start(
                            in,
                            "connect", flag(mode), "--buffer-size", String.valueOf(8 << 20),
                            "--wait", "20000", name);
            NamedPipe accepted = server.accept();
            try {
                if (at == SenderAt.WRITE) {
                    awaitSender(thread -> inNative(thread, "doWriteB"));
                } else {
                    awaitSender(
                            thread ->
                                    thread.getState() == Thread.State.WAITING
                                            && calls(thread, "take"));
                }
            } finally {
                accepted.close();
            }
            Run run = finish(connect);
            assertEquals(0, run.code, run.err());
            if (at == SenderAt.WRITE) {
                assertTrue(
                        run.err()
                                .matches(
                                        PipeTool.PROGRAM
                                                + ": the server closed the pipe during a"
                                                + " write: [^\\n]+\\R"),
                        run.err());
            } else {
                assertEquals("", run.err());
            }
            assertEquals("", run.out());
        } finally {
            released.countDown();
        }
    }

    /**
     * A write whose --timeout runs out is connect's failure, although the read it closes under
     * may see the pipe end as if the server had closed it. The server keeps writing, so that
     * only the write waits long enough to time out.
     */
    @Test
    void aWriteThatTimesOutEndsConnectWithAnError() throws Exception {
        String name = TestNames.unique("write-timeout");
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.STREAM)) {
            CompletableFuture<Run> connect =
                    start(
                            endlessInput(),
                            "connect", "--buffer-size", String.valueOf(8 << 20), "--timeout",
                            "2000", "--wait", "20000", name);
            try (NamedPipe accepted = server.accept()) {
                accepted.setTimeout(BOUND);
                CompletableFuture<Void> talking =
                        CompletableFuture.runAsync(
                                () -> {
                                    try {
                                        while (!connect.isDone()) {
                                            accepted.write(new byte[] {'.'});
                                            Thread.sleep(20);
                                        }
                                    } catch (IOException e) {
                                        // The client has closed its end: nothing more to say.
                                    } catch (InterruptedException e) {
                                        Thread.currentThread().interrupt();
                                    }
                                });
                Run run = finish(connect);
                assertEquals(PipeTool.EXIT_FAILURE, run.code, run.err());
                assertEquals(
                        PipeTool.PROGRAM + ": error: Pipe operation timed out",
                        run.err().trim());
                assertTimeoutPreemptively(BOUND, () -> talking.get());
            }
        }
    }

    /** Standard input that never ends and always has bytes. */
    private static InputStream endlessInput() {
        return new InputStream() {
            @Override
            public int read() {
                return 'x';
            }

            @Override
            public int read(byte[] bytes, int offset, int length) {
                Arrays.fill(bytes, offset, offset + length, (byte) 'x');
                return length;
            }
        };
    }

    /** Standard input that has nothing until {@code released}, and then ends. */
    private static InputStream inputHeldUntil(CountDownLatch released) {
        return new InputStream() {
            @Override
            public int read() throws IOException {
                try {
                    released.await();
                } catch (InterruptedException e) {
                    throw new IOException(e);
                }
                return -1;
            }
        };
    }

    /** Waits until the tool's sender thread is in the state {@code where} tells. */
    private static void awaitSender(java.util.function.Predicate<Thread> where)
            throws InterruptedException {
        long deadline = System.nanoTime() + BOUND.toNanos();
        while (System.nanoTime() < deadline) {
            for (Thread thread : Thread.getAllStackTraces().keySet()) {
                if (thread.getName().equals("pipe-sender") && where.test(thread)) {
                    return;
                }
            }
            Thread.sleep(1);
        }
        throw new AssertionError("the sender never got there");
    }

    private static boolean inNative(Thread thread, String method) {
        StackTraceElement[] stack = thread.getStackTrace();
        return stack.length > 0
                && stack[0].isNativeMethod()
                && stack[0].getMethodName().equals(method);
    }

    private static boolean calls(Thread thread, String method) {
        for (StackTraceElement frame : thread.getStackTrace()) {
            if (frame.getMethodName().equals(method)
                    && frame.getClassName().equals(InputPump.class.getName())) {
                return true;
            }
        }
        return false;
    }

    /** One run of the tool inside this JVM, its standard output and error captured. */
    private static final class Run {
        final ByteArrayOutputStream out = new ByteArrayOutputStream();
        final ByteArrayOutputStream err = new ByteArrayOutputStream();
        final int code;

        Run(InputStream in, String... args) {
            code =
                    PipeTool.run(
                            args,
                            in,
                            new PrintStream(out, true, StandardCharsets.UTF_8),
                            new PrintStream(err, true, StandardCharsets.UTF_8));
        }

        String out() {
            return out.toString(StandardCharsets.UTF_8);
        }

        String err() {
            return err.toString(StandardCharsets.UTF_8);
        }
    }

    private static Run run(String... args) {
        return new Run(new ByteArrayInputStream(new byte[0]), args);
    }

    /** The tool in a thread of its own (a daemon, so that a hang fails only the bounded wait). */
    private static CompletableFuture<Run> start(InputStream in, String... args) {
        return CompletableFuture.supplyAsync(
                () -> new Run(in, args),
                task -> {
                    Thread thread = new Thread(task, "tool " + args[0]);
                    thread.setDaemon(true);
                    thread.start();
                });
    }

    private static Run finish(CompletableFuture<Run> run) throws Exception {
        return run.get(BOUND.toSeconds(), TimeUnit.SECONDS);
    }

    /** The tool in a child JVM, from the built jar, as a user runs it. */
    private static ProcessBuilder child(String... args) {
        List<String> command = new ArrayList<>();
        command.add(System.getProperty("quenbry.pipes.test.java", "java"));
        command.add("-jar");
        command.add(System.getProperty("quenbry.pipes.test.jar"));
        command.addAll(Arrays.asList(args));
        return new ProcessBuilder(command);
    }

    private static String flag(PipeMode mode) {
        return "--" + PipeTool.mode(mode);
    }

    /**
     * The data of a bridge, byte for byte, on the receiving side's standard output and nothing
     * on the sending side's: the status line goes to standard error. The side that does not send
     * keeps its standard input open and empty, since an end of it closes the pipe after
     * {@code --linger}; the sending side's end of input closes the pipe once all is sent.
     */
    @ParameterizedTest(name = "{0}, client sends: {1}")
    @CsvSource({"STREAM, true", "STREAM, false", "MESSAGE, true", "MESSAGE, false"})
    void bridgedDataReachesStandardOutputUnchanged(PipeMode mode, boolean clientSends)
            throws Exception {
        String name = TestNames.unique("bridge-bytes");
        Path dir = Files.createTempDirectory("pipe-tool");
        // Every byte value, line ends and NULs among them, and a length no buffer divides.
        byte[] data = new byte[(1 << 20) + 12345];
        new Random(26).nextBytes(data);
        Path input = Files.write(dir.resolve("input"), data);
        Path serverOut = dir.resolve("server.out");
        Path clientOut = dir.resolve("client.out");
        Path serverErr = dir.resolve("server.err");
        Path clientErr = dir.resolve("client.err");
        ProcessBuilder server =
                child("serve", flag(mode), "--stdio", "--count", "1", "--linger", "200", name)
                        .redirectOutput(serverOut.toFile())
                        .redirectError(serverErr.toFile());
        ProcessBuilder client =
                child("connect", flag(mode), "--wait", "20000", "--linger", "200", name)
                        .redirectOutput(clientOut.toFile())
                        .redirectError(clientErr.toFile());
        (clientSends ? client : server).redirectInput(input.toFile());
        Process serving = server.start();
        Process connecting = null;
        try {
            connecting = client.start();
            assertTrue(connecting.waitFor(BOUND.toSeconds(), TimeUnit.SECONDS), "connect hung");
            assertTrue(serving.waitFor(BOUND.toSeconds(), TimeUnit.SECONDS), "serve hung");
            String errors = Files.readString(serverErr) + Files.readString(clientErr);
            assertEquals(0, serving.exitValue(), errors);
            assertEquals(0, connecting.exitValue(), errors);
            assertArrayEquals(clientSends ? data : new byte[0], Files.readAllBytes(serverOut));
            assertArrayEquals(clientSends ? new byte[0] : data, Files.readAllBytes(clientOut));
            assertEquals(
                    "listening on " + NamedPipe.path(name) + " (" + PipeTool.mode(mode) + ")",
                    Files.readAllLines(serverErr).get(0));
        } finally {
            serving.destroyForcibly();
            serving.getOutputStream().close();
            if (connecting != null) {
                connecting.destroyForcibly();
                connecting.getOutputStream().close();
            }
            for (Path file : new Path[] {input, serverOut, clientOut, serverErr, clientErr}) {
                Files.deleteIfExists(file);
            }
            Files.delete(dir);
        }
    }

    static Stream<Arguments> conflictingOrMisplacedOptions() {
        return Stream.of(
                Arguments.of("serve --stream --message x", "--message and --stream exclude"),
                Arguments.of("connect --message --stream x", "--message and --stream exclude"),
                Arguments.of("send --message --message x hi", "--message given twice"),
                Arguments.of("serve --timeout 5 --timeout 6 x", "--timeout given twice"),
                Arguments.of("send --bytes 10 x hi", "send: TEXT and --bytes exclude"),
                Arguments.of("serve --linger 5 x", "serve: --linger applies with --stdio only"),
                Arguments.of("connect --stdio x", "connect: --stdio does not apply (only to serve"),
                Arguments.of("serve --wait 5 x", "serve: --wait does not apply (only to conn"),
                Arguments.of("send --count 1 x hi", "send: --count does not apply"),
                Arguments.of("send --send-size 10 x hi", "send: --send-size does not apply"),
                Arguments.of("connect --receive-size 1 x", "connect: --receive-size does not a"),
                Arguments.of("connect --bytes 5 x", "connect: --bytes does not apply"),
                Arguments.of("serve --messages 5 x", "serve: --messages does not apply (only to d"),
                Arguments.of("demo --message", "demo: --message does not apply"),
                Arguments.of("demo --buffer-size 16", "demo: --buffer-size does not apply"));
    }

    /** Options that would be ignored or overridden unseen are refused before anything runs. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("conflictingOrMisplacedOptions")
    void conflictingOrMisplacedOptionsAreRefused(String line, String error) {
        Run run = run(line.split(" "));
        assertEquals(PipeTool.EXIT_USAGE, run.code, run.err());
        assertTrue(run.err().startsWith(PipeTool.PROGRAM + ": " + error), run.err());
        assertEquals("", run.out());
    }

    /** --buffer-size is the size of each read, not a limit on what a message may hold. */
    @ParameterizedTest
    @EnumSource(PipeMode.class)
    void aMessageLongerThanTheBufferSizeIsEchoedAndRepliedWhole(PipeMode mode) throws Exception {
        String name = TestNames.unique("long-message");
        String text = "0123456789".repeat(10);
        CompletableFuture<Run> serve =
                start(
                        new ByteArrayInputStream(new byte[0]),
                        "serve", flag(mode), "--buffer-size", "16", "--count", "1", name);
        Run send = run("send", flag(mode), "--wait", "20000", "--timeout", "20000", name, text);
        assertEquals(0, send.code, send.err());
        assertTrue(
                send.out().matches("reply: " + text + " \\(\\d+ us round trip\\)\\R"), send.out());
        Run served = finish(serve);
        assertEquals(0, served.code, served.err());
        assertTrue(served.err().contains("connection 1: echoed 100 bytes"), served.err());
        assertEquals("", served.out());
    }

    /**
     * In message mode connect sends each read of standard input as one message of at most
     * --buffer-size bytes, and copies out a longer message that comes back whole.
     */
    @Test
    void connectSendsMessagesOfAtMostTheBufferSizeAndCopiesLongerOnesOut() throws Exception {
        String name = TestNames.unique("connect-messages");
        byte[] reply = new byte[100];
        new Random(4).nextBytes(reply);
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.MESSAGE)) {
            CompletableFuture<Run> connect =
                    start(
                            new ByteArrayInputStream(
                                    "abcdefghij".getBytes(StandardCharsets.US_ASCII)),
                            "connect", "--message", "--buffer-size", "4", "--wait", "20000",
                            "--linger", "20000", name);
            List<String> received = new ArrayList<>();
            try (NamedPipe pipe = server.accept()) {
                pipe.setTimeout(BOUND);
                while (received.size() < 3) {
                    received.add(new String(pipe.readMessage(), StandardCharsets.US_ASCII));
                }
                pipe.write(reply);
            }
            assertEquals(Arrays.asList("abcd", "efgh", "ij"), received);
            Run run = finish(connect);
            assertEquals(0, run.code, run.err());
            assertArrayEquals(reply, run.out.toByteArray());
            assertEquals("", run.err());
        }
    }

    /** The label of send --bytes names the mode its figure was measured in. */
    @ParameterizedTest
    @CsvSource({
        "STREAM, 'stream: 1.0 MiB sent and echoed back intact in '",
        "MESSAGE, 'message: 1.0 MiB sent in messages of at most 65536 bytes and echoed back'"
    })
    void sendBytesLabelsItsFigureWithTheMode(PipeMode mode, String label) throws Exception {
        String name = TestNames.unique("send-bytes");
        CompletableFuture<Run> serve =
                start(
                        new ByteArrayInputStream(new byte[0]),
                        "serve", flag(mode), "--count", "1", name);
        Run send =
                run(
                        "send", flag(mode), "--bytes", String.valueOf(1 << 20), "--wait", "20000",
                        name);
        assertEquals(0, send.code, send.err());
        assertTrue(send.out().startsWith(label), send.out());
        assertTrue(send.out().matches(".* s: [0-9.]+ MiB/s each way\\R"), send.out());
        Run served = finish(serve);
        assertEquals(0, served.code, served.err());
        assertTrue(
                served.err().contains("connection 1: echoed " + (1 << 20) + " bytes"),
                served.err());
    }

    /** --timeout ends a connection whose peer goes quiet; the server reports it and goes on. */
    @Test
    void anExpiredTimeoutEndsTheConnectionWithAnError() throws Exception {
        String name = TestNames.unique("quiet");
        CompletableFuture<Run> serve =
                start(
                        new ByteArrayInputStream(new byte[0]),
                        "serve", "--timeout", "300", "--count", "1", name);
        try (NamedPipe pipe = NamedPipe.open(name, PipeMode.STREAM, BOUND)) {
            pipe.setTimeout(BOUND);
            Run served = finish(serve);
            assertEquals(0, served.code, served.err());
            assertTrue(
                    served.err().contains(PipeTool.PROGRAM + ": connection 1: "), served.err());
            assertFalse(served.err().contains("echoed"), served.err());
            assertEquals(-1, pipe.read(new byte[1]));
        }
    }
}
