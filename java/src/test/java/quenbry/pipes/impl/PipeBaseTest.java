package quenbry.pipes.impl;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import org.junit.jupiter.api.Test;
import quenbry.pipes.TestNames;

/** The handle guard: release exactly once, and never while a call is in flight. */
class PipeBaseTest {
    @Test
    void closeDuringACallDefersTheReleaseUntilTheCallLeaves() throws Exception {
        String name = TestNames.unique("guard");
        try (PipeServer server = PipeFactory.createMessageServer(name, 4096, 4096)) {
            assertEquals(name, server.name());
            Pipe pipe = PipeFactory.openMessagePipe(name);
            long handle = pipe.enter();
            long second = pipe.enter();
            assertEquals(handle, second);
            pipe.close();
            assertTrue(pipe.isClosed());
            assertFalse(pipe.isReleased(), "two calls are still in flight");
            // The object behind the handle is still alive: a call on it works.
            assertEquals(0, Pipe.doGetTimeout(handle));
            IOException closed = assertThrows(IOException.class, pipe::enter);
            assertEquals("Pipe closed", closed.getMessage());
            pipe.leave();
            assertFalse(pipe.isReleased(), "one call is still in flight");
            pipe.leave();
            assertTrue(pipe.isReleased(), "the last call to leave releases");
            pipe.close();
            assertTrue(pipe.isReleased());
        }
    }

    @Test
    void closeWithoutCallsReleasesAtOnceAndOnlyOnce() throws Exception {
        String name = TestNames.unique("guard");
        PipeServer server = PipeFactory.createStreamServer(name, 0, 0);
        assertFalse(server.isReleased());
        server.close();
        assertTrue(server.isReleased());
        server.close();
        assertEquals(
                "Pipe server closed", assertThrows(IOException.class, server::name).getMessage());
    }
}
