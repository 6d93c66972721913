package quenbry.pipes;

import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.util.concurrent.Executor;
import java.util.concurrent.ExecutorService;
import org.junit.jupiter.api.BeforeEach;

/**
 * Every test of {@link NamedPipeTest} with its calls on virtual threads, which park on the
 * completion engine where platform threads block in the call: reads, writes, timeouts, close
 * from another thread, partial messages and every failure must come out the same.
 */
class NamedPipeOnVirtualThreadsTest extends NamedPipeTest {
    private static final ExecutorService VIRTUAL = virtualThreads();

    private static ExecutorService virtualThreads() {
        try {
            return ConcurrentClientsTest.virtualThreads();
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException(e);
        }
    }

    @BeforeEach
    void needsVirtualThreads() {
        assumeTrue(VIRTUAL != null, "virtual threads need Java 21");
    }

    @Override
    Executor callThreads() {
        return VIRTUAL;
    }
}
