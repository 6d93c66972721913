package quenbry.pipes;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/** A server and a client in two JVMs, and the command-line tool's exit codes and messages. */
class TwoProcessTest {
    private static final long BOUND_SECONDS = 60;

    /** A child JVM running the tool from the built jar, with the library packed in it. */
    static Process tool(String... args) throws IOException {
        String java = System.getProperty("quenbry.pipes.test.java", "java");
        String jar = System.getProperty("quenbry.pipes.test.jar");
        List<String> command = new ArrayList<>(Arrays.asList(java, "-jar", jar));
        command.addAll(Arrays.asList(args));
        return new ProcessBuilder(command).start();
    }

    static final class Result {
        final int code;
        final String out;
        final String err;

        Result(int code, String out, String err) {
            this.code = code;
            this.out = out;
            this.err = err;
        }
    }

    /**
     * Waits, bounded, for a child of {@link #tool}; fails if it printed a warning line, as Java
     * 24 and later do for a native library loaded without native access.
     */
    static Result finish(Process process) throws Exception {
        Result result = finishAny(process);
        for (String text : new String[] {result.out, result.err}) {
            for (String line : text.split("\\R")) {
                assertFalse(line.startsWith("WARNING"), "a warning line:\n" + text);
            }
        }
        return result;
    }

    private static Result finishAny(Process process) throws Exception {
        CompletableFuture<String> out = CompletableFuture.supplyAsync(() -> drain(process, true));
        CompletableFuture<String> err = CompletableFuture.supplyAsync(() -> drain(process, false));
        if (!process.waitFor(BOUND_SECONDS, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            throw new AssertionError("the child JVM did not finish");
        }
        return new Result(
                process.exitValue(),
                out.get(BOUND_SECONDS, TimeUnit.SECONDS),
                err.get(BOUND_SECONDS, TimeUnit.SECONDS));
    }

    private static String drain(Process process, boolean stdout) {
        try {
            return new String(
                    (stdout ? process.getInputStream() : process.getErrorStream()).readAllBytes(),
                    StandardCharsets.UTF_8);
        } catch (IOException e) {
            return "(unreadable: " + e + ")";
        }
    }

    @Test
    void aServerInThisJvmAnswersAClientInAnother() throws Exception {
        String name = TestNames.unique("two-jvms");
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.MESSAGE)) {
            Process client = tool("send", name, "--message", "first", "second message");
            CompletableFuture<Long> echo =
                    CompletableFuture.supplyAsync(
                            () -> {
                                try (NamedPipe pipe = server.accept()) {
                                    return quenbry.pipes.tool.EchoAccess.echo(pipe);
                                } catch (IOException e) {
                                    throw new RuntimeException(e);
                                }
                            });
            Result result = finish(client);
            assertEquals(0, result.code, result.err);
            String[] lines = result.out.split("\\R");
            assertTrue(lines[0].startsWith("reply: first ("), result.out);
            assertTrue(lines[1].startsWith("reply: second message ("), result.out);
            assertEquals(
                    (long) "firstsecond message".length(),
                    echo.get(BOUND_SECONDS, TimeUnit.SECONDS));
        }
    }

    @Test
    void eachEndLearnsTheProcessAtTheOtherFromTheSystem() throws Exception {
        String name = TestNames.unique("peer-jvms");
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.MESSAGE)) {
            Process client = tool("send", name, "--message", "hello");
            try (NamedPipe pipe = server.accept()) {
                PeerProcess peer = pipe.peer();
                assertEquals(client.pid(), peer.processId());
                assertEquals(System.getProperty("user.name"), peer.user());
                quenbry.pipes.tool.EchoAccess.echo(pipe);
            }
            Result sent = finish(client);
            assertEquals(0, sent.code, sent.err);
        }
        Process server = tool("serve", name, "--stream", "--count", "1");
        try {
            BufferedReader status =
                    new BufferedReader(
                            new InputStreamReader(server.getErrorStream(), StandardCharsets.UTF_8));
            // Status lines go to standard error; the next comes only after the connection below
            // has ended, so this reader holds nothing that finish() misses.
            CompletableFuture<String> first = CompletableFuture.supplyAsync(() -> readLine(status));
            assertEquals(
                    "listening on " + name + " (stream)",
                    first.get(BOUND_SECONDS, TimeUnit.SECONDS));
            ClientOptions sameUser = ClientOptions.defaults().withSameUserServer(true);
            try (NamedPipe pipe = NamedPipe.open(name, PipeMode.STREAM, sameUser)) {
                PeerProcess peer = pipe.peer();
                assertEquals(server.pid(), peer.processId());
                assertEquals(System.getProperty("user.name"), peer.user());
            }
            Result served = finish(server);
            assertEquals(0, served.code, served.err);
        } finally {
            server.destroyForcibly();
        }
    }

    @Test
    void sendWaitsForTheServerAndAnEmptyMessageIsEchoed() throws Exception {
        String name = TestNames.unique("wait");
        // The client starts first and waits for the name to be served.
        Process client = tool("send", "--message", "--wait", "50000", name, "", "two");
        Process server = tool("serve", "--message", "--count", "1", name);
        try {
            Result sent = finish(client);
            assertEquals(0, sent.code, sent.err);
            String[] lines = sent.out.split("\\R");
            assertEquals(2, lines.length, sent.out);
            assertTrue(lines[0].startsWith("reply: (empty, "), sent.out);
            assertTrue(lines[1].startsWith("reply: two ("), sent.out);
            Result served = finish(server);
            assertEquals(0, served.code, served.err);
            assertTrue(served.err.contains("connection 1: echoed 3 bytes"), served.err);
        } finally {
            server.destroyForcibly();
        }
        // Without a server, the wait runs out and the tool says why.
        Result timedOut = finish(tool("send", "--wait", "200", name, "x"));
        assertEquals(1, timedOut.code);
        assertEquals(
                "quenbry-pipes: error: No instance of " + name + " became free within 200 ms",
                timedOut.err.trim());
    }

    @Test
    void connectBridgesStandardInputAndOutput() throws Exception {
        String name = TestNames.unique("connect");
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.STREAM)) {
            Process client = tool("connect", name, "--linger", "500");
            CompletableFuture<Long> echo =
                    CompletableFuture.supplyAsync(
                            () -> {
                                try (NamedPipe pipe = server.accept()) {
                                    return quenbry.pipes.tool.EchoAccess.echo(pipe);
                                } catch (IOException e) {
                                    throw new RuntimeException(e);
                                }
                            });
            String input = "first line\nsecond line\n";
            try (java.io.OutputStream stdin = client.getOutputStream()) {
                stdin.write(input.getBytes(StandardCharsets.UTF_8));
            }
            Result result = finish(client);
            assertEquals(0, result.code, result.err);
            assertEquals(input, result.out);
            assertEquals((long) input.length(), echo.get(BOUND_SECONDS, TimeUnit.SECONDS));
        }
    }

    @Test
    void aClientInThisJvmTalksToAServerInAnother() throws Exception {
        String name = TestNames.unique("two-jvms");
        Process server = tool("serve", name, "--stream", "--count", "1");
        try {
            BufferedReader status =
                    new BufferedReader(
                            new InputStreamReader(server.getErrorStream(), StandardCharsets.UTF_8));
            // Status lines go to standard error; the next line there comes only after the
            // connection below has ended, so this reader holds nothing that finish() misses.
            CompletableFuture<String> first = CompletableFuture.supplyAsync(() -> readLine(status));
            String line = first.get(BOUND_SECONDS, TimeUnit.SECONDS);
            assertEquals("listening on " + name + " (stream)", line);
            try (NamedPipe pipe = NamedPipe.open(name, PipeMode.STREAM)) {
                pipe.setTimeout(30_000);
                byte[] data = new byte[3 << 20];
                for (int i = 0; i < data.length; i++) {
                    data[i] = (byte) (i ^ (i >>> 9));
                }
                CompletableFuture<Void> writer =
                        CompletableFuture.runAsync(
                                () -> {
                                    try {
                                        pipe.write(data);
                                    } catch (IOException e) {
                                        throw new RuntimeException(e);
                                    }
                                });
                byte[] back = new byte[data.length];
                int got = 0;
                while (got < back.length) {
                    int count = pipe.read(back, got, back.length - got);
                    assertTrue(count > 0, "end of stream after " + got);
                    got += count;
                }
                writer.get(BOUND_SECONDS, TimeUnit.SECONDS);
                assertTrue(Arrays.equals(data, back));
            }
            Result result = finish(server);
            assertEquals(0, result.code, result.err);
            assertEquals("", result.out);
            assertTrue(result.err.contains("connection 1: echoed " + (3 << 20) + " bytes"),
                    result.err);
        } finally {
            server.destroyForcibly();
        }
    }

    private static String readLine(BufferedReader reader) {
        try {
            return reader.readLine();
        } catch (IOException e) {
            throw new RuntimeException(e);
        }
    }

    @Test
    void theToolReportsFailuresAndBadUsageWithExitCodes() throws Exception {
        String missing = TestNames.unique("nobody");
        Object[][] rows = {
            {new String[] {"send", missing, "hello"}, 1, "quenbry-pipes: error: Nobody serves "},
            {new String[] {"send", ""}, 2, "quenbry-pipes: send: give TEXT arguments or --bytes N"},
            {new String[] {"send", "", "x"}, 2, "quenbry-pipes: error: empty pipe name"},
            {new String[] {"frobnicate"}, 2, "quenbry-pipes: unknown command 'frobnicate'"},
            {new String[] {}, 2, "quenbry-pipes: no command given"},
            {new String[] {"serve"}, 2, "quenbry-pipes: serve: missing pipe NAME"},
            {new String[] {"serve", "x", "--timeout", "-5"}, 2,
                "quenbry-pipes: --timeout: -5 is out of range"},
            {new String[] {"serve", "x", "--count"}, 2, "quenbry-pipes: --count needs a value"},
            {new String[] {"connect", "x", "--bogus"}, 2, "quenbry-pipes: unknown option '--bogus'"},
        };
        for (Object[] row : rows) {
            String[] args = (String[]) row[0];
            Result result = finish(tool(args));
            String what = String.join(" ", args);
            assertEquals(row[1], result.code, what + ": " + result.err);
            assertTrue(result.err.startsWith((String) row[2]), what + ": " + result.err);
        }
        Result help = finish(tool("--help"));
        assertEquals(0, help.code);
        assertTrue(help.out.startsWith("usage: java -jar quenbry-pipes.jar"), help.out);
    }

    @Test
    void theDemoRunsTwoJvmsAndPrintsItsFigures() throws Exception {
        Process demo = tool("demo", "--messages", "200", "--bytes", String.valueOf(4 << 20));
        Result result = finish(demo);
        assertEquals(0, result.code, result.out + result.err);
        assertTrue(result.out.contains("[client JVM] reply: hello from the client JVM"), result.out);
        assertTrue(result.out.contains("[client JVM] round trips: 200 messages of 64 bytes"),
                result.out);
        assertTrue(result.out.contains("[client JVM] stream: 4.0 MiB sent and echoed back intact"),
                result.out);
        assertTrue(result.out.contains("[server JVM] stream connection closed by the client, "
                + (4 << 20) + " bytes echoed"), result.out);
        assertTrue(result.out.contains("demo: done"), result.out);
    }
}
