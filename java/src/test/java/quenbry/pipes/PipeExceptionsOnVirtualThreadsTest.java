package quenbry.pipes;

import org.junit.jupiter.api.extension.ExtendWith;

/** Every test of {@link PipeExceptionsTest} again, each test body on a virtual thread. */
@ExtendWith(OnVirtualThreads.class)
class PipeExceptionsOnVirtualThreadsTest extends PipeExceptionsTest {}
