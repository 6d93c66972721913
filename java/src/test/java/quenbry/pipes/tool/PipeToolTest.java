package quenbry.pipes.tool;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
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
                                                        new ByteArrayInputStream(new byte[0]),
                                                        new PrintStream(new ByteArrayOutputStream()),
                                                        new PrintStream(err))));
        assertEquals("Pipe server closed", failure.getMessage());
        assertEquals("", err.toString(StandardCharsets.UTF_8));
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
