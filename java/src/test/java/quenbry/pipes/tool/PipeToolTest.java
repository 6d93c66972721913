package quenbry.pipes.tool;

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
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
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
                assertTrue(lines[0].startsWith("reply: hello world  ("), mode + ": " + lines[0]);
                assertTrue(lines[1].startsWith("reply: hi  ("), mode + ": " + lines[1]);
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
}
