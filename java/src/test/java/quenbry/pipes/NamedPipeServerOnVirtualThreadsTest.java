package quenbry.pipes;

import org.junit.jupiter.api.extension.ExtendWith;

/** Every test of {@link NamedPipeServerTest} again, each test body on a virtual thread. */
@ExtendWith(OnVirtualThreads.class)
class NamedPipeServerOnVirtualThreadsTest extends NamedPipeServerTest {}
