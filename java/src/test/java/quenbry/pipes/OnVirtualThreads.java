package quenbry.pipes;

import java.lang.reflect.Method;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import org.junit.jupiter.api.Assumptions;
import org.junit.jupiter.api.extension.ExtensionContext;
import org.junit.jupiter.api.extension.InvocationInterceptor;
import org.junit.jupiter.api.extension.ReflectiveInvocationContext;

/**
 * Runs each test method of the class it extends on a virtual thread of its own, so that a
 * suite written for platform threads checks the parking path of virtual threads too; skipped
 * before Java 21. The engine's timeout bounds each test as usual.
 */
final class OnVirtualThreads implements InvocationInterceptor {
    static final ExecutorService VIRTUAL = virtualThreads();

    private static ExecutorService virtualThreads() {
        try {
            return ConcurrentClientsTest.virtualThreads();
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException(e);
        }
    }

    @Override
    public void interceptTestMethod(
            Invocation<Void> invocation,
            ReflectiveInvocationContext<Method> method,
            ExtensionContext context)
            throws Throwable {
        if (VIRTUAL == null) {
            invocation.skip();
            Assumptions.assumeTrue(false, "virtual threads need Java 21");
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
