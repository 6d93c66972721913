package quenbry.pipes.impl;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import quenbry.pipes.TestNames;

/**
 * The shared-memory switches and what a pipe end says of where its bytes go. The suite runs
 * once with the stand-in's path off in the process and once with it on (the variable below).
 */
class SharedMemoryTest {
    private static final Duration BOUND = Duration.ofSeconds(60);
    private static final boolean WINDOWS =
            System.getProperty("os.name", "").startsWith("Windows");
    private static final boolean ON_IN_PROCESS =
            "1".equals(System.getenv("WIN32_STANDIN_SHARED_MEMORY"));

    private final List<Long> handles = new ArrayList<>();

    @AfterEach
    void releaseAll() {
        for (long handle : handles) {
            PipeBase.release(handle);
        }
    }

    private long keep(long handle) {
        assertNotEquals(0, handle);
        handles.add(handle);
        return handle;
    }

    /** What a connected end of a name whose own switch is {@code nameOn} says. */
    private static String expected(boolean nameOn) {
        if (WINDOWS) {
            return "pipe: this system has no shared-memory path";
        }
        if (!ON_IN_PROCESS) {
            return "socket: shared memory is off in this process";
        }
        return nameOn ? "ring" : "socket: shared memory is off for this pipe";
    }

    /** One message each way, which ends the two ends' agreement on the path. */
    private static void exchange(long one, long other) throws IOException {
        for (long[] ends : new long[][] {{one, other}, {other, one}}) {
            byte[] sent = ("from " + ends[0]).getBytes(StandardCharsets.UTF_8);
            Pipe.doWriteB(ends[0], sent, 0, sent.length);
            byte[] got = new byte[sent.length];
            assertEquals(sent.length, Pipe.doReadB(ends[1], got, 0, got.length));
            assertArrayEquals(sent, got);
        }
    }

    @ParameterizedTest(name = "switch of the name on: {0}")
    @ValueSource(booleans = {true, false})
    void bothEndsSayWhereTheirBytesGo(boolean nameOn) throws Exception {
        String name = TestNames.unique("shared-memory");
        // A name turned on again after off is as one never turned off.
        SharedMemory.setForName(name, false);
        SharedMemory.setForName(name, nameOn);
        long server = keep(PipeFactory.doCreateMessageServer(name, 4096, 4096));
        long client = keep(PipeFactory.doCreateMessagePipe(name));
        long accepted =
                keep(assertTimeoutPreemptively(BOUND, () -> PipeServer.doAccept(server)));
        assertTimeoutPreemptively(BOUND, () -> exchange(client, accepted));
        assertEquals(expected(nameOn), SharedMemory.doPath(client), "client");
        assertEquals(expected(nameOn), SharedMemory.doPath(accepted), "server");
    }

    @Test
    void aNameOffKeepsOnlyItsOwnPipesOffAndAPipeObjectTellsItsPath() throws Exception {
        String off = TestNames.unique("shared-memory-off");
        String on = TestNames.unique("shared-memory-on");
        SharedMemory.setForName(off, false);
        for (String name : new String[] {off, on}) {
            long server = keep(PipeFactory.doCreateStreamServer(name, 0, 0));
            try (Pipe client = PipeFactory.open(name, false)) {
                long accepted =
                        keep(assertTimeoutPreemptively(BOUND, () -> PipeServer.doAccept(server)));
                // More than a 4 KiB ring holds, written before the reader reads, as the
                // socket would take it.
                byte[] sent = new byte[70_000];
                Arrays.fill(sent, (byte) 'q');
                assertTimeoutPreemptively(BOUND, () -> client.write(sent, 0, sent.length));
                byte[] got = new byte[sent.length];
                int done = 0;
                while (done < got.length) {
                    int part = Pipe.doReadB(accepted, got, done, got.length - done);
                    assertNotEquals(-1, part, "the end of the stream after " + done);
                    done += part;
                }
                assertArrayEquals(sent, got);
                assertEquals(expected(name.equals(on)), SharedMemory.pathOf(client), name);
            }
        }
    }

    @Test
    void aNameThatIsNoLocalPipePathIsRefused() {
        assumeTrue(!WINDOWS, "Windows accepts the switch for any name and changes nothing");
        IOException thrown =
                assertThrows(
                        IOException.class,
                        () -> SharedMemory.setForName("\\\\elsewhere\\pipe\\x", false));
        assertEquals(
                "StandinSetSharedMemoryForName() failed <123: The name is not valid.>",
                thrown.getMessage());
    }

    /**
     * The property turns the path off for a whole JVM: a client there makes no offer, so a
     * server that takes rings keeps the socket with it.
     */
    @Test
    void thePropertyTurnsThePathOffInAnotherJvm() throws Exception {
        assumeTrue(!WINDOWS && ON_IN_PROCESS, "needs the path on in this process");
        String name = TestNames.unique("shared-memory-property");
        long server = keep(PipeFactory.doCreateMessageServer(name, 4096, 4096));
        for (String value : new String[] {"false", "true"}) {
            Process child =
                    new ProcessBuilder(
                                    System.getProperty("quenbry.pipes.test.java", "java"),
                                    "-D" + SharedMemory.PROPERTY + "=" + value,
                                    "-jar",
                                    System.getProperty("quenbry.pipes.test.jar"),
                                    "send",
                                    name,
                                    "--message",
                                    "hello")
                            .redirectErrorStream(true)
                            .start();
            try {
                long accepted =
                        keep(assertTimeoutPreemptively(BOUND, () -> PipeServer.doAccept(server)));
                byte[] got = new byte[5];
                int read =
                        assertTimeoutPreemptively(BOUND, () -> Pipe.doReadB(accepted, got, 0, 5));
                assertEquals(5, read);
                Pipe.doWriteB(accepted, got, 0, got.length);
                assertEquals(
                        value.equals("false") ? "socket: the client made no offer" : "ring",
                        SharedMemory.doPath(accepted),
                        value);
                assertEquals(0, waitFor(child), value);
            } finally {
                child.destroyForcibly();
            }
        }
    }

    private static int waitFor(Process child) throws Exception {
        if (!child.waitFor(BOUND.toSeconds(), TimeUnit.SECONDS)) {
            byte[] output = child.getInputStream().readNBytes(4096);
            throw new AssertionError(
                    "the child JVM did not finish: " + new String(output, StandardCharsets.UTF_8));
        }
        return child.exitValue();
    }
}
