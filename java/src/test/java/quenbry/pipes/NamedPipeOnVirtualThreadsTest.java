package quenbry.pipes;

import java.util.concurrent.Executor;
import org.junit.jupiter.api.extension.ExtendWith;

/**
 * Every test of {@link NamedPipeTest} again, on virtual threads: the test body runs on one, and
 * so do the calls it makes on other threads. Virtual threads park on the completion engine
 * where platform threads block in the call, and reads, writes, timeouts, close from another
 * thread, partial messages and every failure must come out the same.
 */
@ExtendWith(OnVirtualThreads.class)
class NamedPipeOnVirtualThreadsTest extends NamedPipeTest {
    @Override
    Executor callThreads() {
        return OnVirtualThreads.VIRTUAL;
    }
}
