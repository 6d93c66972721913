package quenbry.pipes;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.ClosedChannelException;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/** The failures a program can act on: their classes, codes, names and messages. */
class PipeExceptionsTest {
    private final List<AutoCloseable> opened = new ArrayList<>();

    @AfterEach
    void closeAll() throws Exception {
        for (AutoCloseable closeable : opened) {
            closeable.close();
        }
    }

    private <T extends AutoCloseable> T keep(T closeable) {
        opened.add(closeable);
        return closeable;
    }

    /** A failure the test provokes; it returns the pipe path it used. */
    private interface Provocation {
        String provoke(PipeExceptionsTest test, String path) throws IOException;
    }

    private static final class Case {
        final String why;
        final Class<? extends NamedPipeException> type;
        final int code;
        final String what;
        final String call;
        final Provocation provocation;

        Case(
                String why,
                Class<? extends NamedPipeException> type,
                int code,
                String what,
                String call,
                Provocation provocation) {
            this.why = why;
            this.type = type;
            this.code = code;
            this.what = what;
            this.call = call;
            this.provocation = provocation;
        }
    }

    private static final Case[] CASES = {
        new Case(
                "a stream open of a name nobody serves",
                NoSuchPipeException.class,
                2,
                "Nobody serves %s",
                "CreateFile('%s') failed <2: ",
                (test, path) -> {
                    NamedPipe.open(path, PipeMode.STREAM);
                    return path;
                }),
        new Case(
                "a message open of a name nobody serves",
                NoSuchPipeException.class,
                2,
                "Nobody serves %s",
                "CreateFile('%s') failed <2: ",
                (test, path) -> {
                    NamedPipe.open(path, PipeMode.MESSAGE);
                    return path;
                }),
        new Case(
                "an open while the only instance has its client",
                PipeBusyException.class,
                231,
                "Every instance of %s is busy with a client",
                "CreateFile('%s') failed <231: ",
                (test, path) -> {
                    test.keep(NamedPipeServer.builder(path, PipeMode.STREAM).backlog(1).create());
                    test.keep(NamedPipe.open(path, PipeMode.STREAM));
                    NamedPipe.open(path, PipeMode.STREAM);
                    return path;
                }),
        new Case(
                "a message open of a stream pipe",
                WrongPipeModeException.class,
                87,
                "%s is a stream pipe; open it in stream mode",
                "SetNamedPipeHandleState() failed <87: ",
                (test, path) -> {
                    test.keep(NamedPipeServer.create(path, PipeMode.STREAM));
                    NamedPipe.open(path, PipeMode.MESSAGE);
                    return path;
                }),
        new Case(
                "a second message server",
                PipeNameInUseException.class,
                5,
                "%s is already served: by another server, or by one of the other mode",
                "CreateNamedPipeW('%s') failed <5: ",
                (test, path) -> {
                    test.keep(NamedPipeServer.create(path, PipeMode.MESSAGE));
                    NamedPipeServer.create(path, PipeMode.MESSAGE);
                    return path;
                }),
        new Case(
                "a stream server on a message server's name",
                PipeNameInUseException.class,
                5,
                "%s is already served: by another server, or by one of the other mode",
                "CreateNamedPipeW('%s') failed <5: ",
                (test, path) -> {
                    test.keep(NamedPipeServer.create(path, PipeMode.MESSAGE));
                    NamedPipeServer.create(path, PipeMode.STREAM);
                    return path;
                }),
        new Case(
                "a message server on a stream server's name",
                PipeNameInUseException.class,
                5,
                "%s is already served: by another server, or by one of the other mode",
                "CreateNamedPipeW('%s') failed <5: ",
                (test, path) -> {
                    test.keep(NamedPipeServer.create(path, PipeMode.STREAM));
                    NamedPipeServer.create(path, PipeMode.MESSAGE);
                    return path;
                }),
    };

    @Test
    void eachFailureHasItsClassCodeNameAndAMessageInTheCallersTerms() throws Exception {
        for (Case row : CASES) {
            String path = NamedPipe.path(TestNames.unique("family"));
            NamedPipeException e =
                    assertThrows(row.type, () -> row.provocation.provoke(this, path), row.why);
            assertSame(row.type, e.getClass(), row.why);
            assertEquals(row.code, e.errorCode(), row.why);
            assertEquals(path, e.pipeName(), row.why);
            String what = String.format(row.what, path);
            String call = String.format(row.call, path);
            assertTrue(e.systemMessage().startsWith(call), row.why + ": " + e.systemMessage());
            assertEquals(what + ": " + e.systemMessage(), e.getMessage(), row.why);
            closeAll();
            opened.clear();
        }
    }

    @Test
    void aWaitingOpenGivesUpAtOnceOnAWrongMode() throws Exception {
        String name = TestNames.unique("family");
        keep(NamedPipeServer.create(name, PipeMode.STREAM));
        // Were the wrong mode waited on, this would hang until the suite's own timeout.
        WrongPipeModeException e =
                assertThrows(
                        WrongPipeModeException.class,
                        () -> NamedPipe.open(name, PipeMode.MESSAGE, Duration.ofDays(1)));
        assertEquals(87, e.errorCode());
    }

    @Test
    void theFamilyIsPublicAndIOExceptions() {
        for (Class<?> type :
                new Class<?>[] {
                    NoSuchPipeException.class,
                    PipeBusyException.class,
                    WrongPipeModeException.class,
                    PipeNameInUseException.class
                }) {
            assertSame(NamedPipeException.class, type.getSuperclass(), type.getName());
        }
        assertTrue(IOException.class.isAssignableFrom(NamedPipeException.class));
        assertTrue(IOException.class.isAssignableFrom(MessageTooLongException.class));
    }

    @Test
    void useAfterCloseIsAPublicClosedChannelException() throws Exception {
        String name = TestNames.unique("family");
        NamedPipeServer server = NamedPipeServer.create(name, PipeMode.STREAM);
        NamedPipe client = NamedPipe.open(name, PipeMode.STREAM);
        client.close();
        server.close();
        Executable[] calls = {
            () -> client.read(new byte[1]),
            () -> client.write(new byte[1]),
            client::name,
            client::flush,
            server::accept,
            server::name,
        };
        for (Executable call : calls) {
            ClosedChannelException e = assertThrows(ClosedChannelException.class, call);
            assertSame(PipeClosedException.class, e.getClass());
            assertFalse(e.getMessage().isEmpty());
        }
    }

    @Test
    void nullArgumentsAreNamed() throws Exception {
        String name = TestNames.unique("family");
        NamedPipeServer server = keep(NamedPipeServer.create(name, PipeMode.STREAM));
        NamedPipe client = keep(NamedPipe.open(name, PipeMode.STREAM));
        Object[][] rows = {
            {"array", (Executable) () -> client.write((byte[]) null)},
            {"array", (Executable) () -> client.write(null, 0, 0)},
            {"array", (Executable) () -> client.read((byte[]) null)},
            {"array", (Executable) () -> client.read(null, 0, 0)},
            {"src", (Executable) () -> client.write((ByteBuffer) null)},
            {"dst", (Executable) () -> client.read((ByteBuffer) null)},
            {"timeout", (Executable) () -> client.setTimeout((Duration) null)},
            {"name", (Executable) () -> NamedPipe.open(null, PipeMode.STREAM)},
            {"mode", (Executable) () -> NamedPipe.open(name, null)},
            {"timeout", (Executable) () -> NamedPipe.open(name, PipeMode.STREAM, (Duration) null)},
            {"name", (Executable) () -> NamedPipeServer.create(null, PipeMode.STREAM)},
            {"mode", (Executable) () -> NamedPipeServer.create(name, null)},
            {"name", (Executable) () -> NamedPipe.path(null)},
        };
        for (Object[] row : rows) {
            NullPointerException e = assertThrows(NullPointerException.class, (Executable) row[1]);
            assertEquals(row[0], e.getMessage());
        }
        assertTrue(server.isOpen() && client.isOpen(), "no failure closed anything");
    }
}
