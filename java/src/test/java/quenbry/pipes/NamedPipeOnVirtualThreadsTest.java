package quenbry.pipes;

import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.lang.reflect.Method;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Executor;
import java.util.concurrent.ExecutorService;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.extension.ExtendWith;
import org.junit.jupiter.api.extension.ExtensionContext;
import org.junit.jupiter.api.extension.InvocationInterceptor;
import org.junit.jupiter.api.extension.ReflectiveInvocationContext;

/**
 * Every test of {@link NamedPipeTest} again, on virtual threads: the test body runs on one, and
 * so do the calls it makes on other threads. Virtual threads park on the completion engine
 * where platform threads block in the call, and reads, writes, timeouts, close from another
 * thread, partial messages and every failure must come out the same.
 */
@ExtendWith(NamedPipeOnVirtualThreadsTest.OnVirtualThread.class)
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

    /** Runs each test method on a virtual thread; the engine's timeout bounds the wait. */
    static final class OnVirtualThread implements InvocationInterceptor {
        @Override
        public void interceptTestMethod(
                Invocation<Void> invocation,
                ReflectiveInvocationContext<Method> method,
                ExtensionContext context)
                throws Throwable {
            if (VIRTUAL == null) {
                invocation.proceed();
                return;
            }
            CompletableFuture<Void> body = new CompletableFuture<>();
            VIRTUAL.execute(
                    () -> {
                        try {
                            invocation.proceed();
                            body.complete(null);
                        } catch (Throwable e) {
                            body.completeExceptionally(e);
                        }
                    });
            try {
                body.get();
            } catch (ExecutionException e) {
                throw e.getCause();
            }
        }
    }
}
