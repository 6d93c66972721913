package quenbry.pipes.impl;

import java.io.IOException;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.FutureTask;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Where a native call that may block runs, from Java 21 on. A platform thread blocks in the
 * native call itself, as before. A virtual thread must not: blocked inside a native method it
 * would hold its carrier until the call returned, and with as many such calls as carriers every
 * other virtual thread would stop. Its call runs on a platform thread of the library's own
 * instead, while the virtual thread parks and frees its carrier.
 *
 * <p>The library's threads are daemons named {@code quenbry-pipes-io-N}; there are as many as
 * calls are blocked at once (one per pending read, write, accept or open), and a thread that
 * stays idle for {@value #IDLE_SECONDS} seconds ends.
 */
final class Blocking {
    private static final long IDLE_SECONDS = 30;

    private static final ExecutorService THREADS =
            new ThreadPoolExecutor(
                    0,
                    Integer.MAX_VALUE,
                    IDLE_SECONDS,
                    TimeUnit.SECONDS,
                    new SynchronousQueue<>(),
                    new Factory());

    private Blocking() {}

    /** True when the current thread must not block in a native call itself. */
    static boolean offload() {
        return Thread.currentThread().isVirtual();
    }

    /**
     * Runs {@code call} on one of the library's threads and parks until it has ended; throws what
     * the call threw. An interrupt does not end the wait, as it does not end a native call of a
     * platform thread either: the interrupt status is set again when the call has ended.
     */
    static <T> T run(NativeCall<T> call) throws IOException {
        FutureTask<T> task = new FutureTask<>(call::call);
        THREADS.execute(task);
        boolean interrupted = false;
        try {
            while (true) {
                try {
                    return task.get();
                } catch (InterruptedException e) {
                    interrupted = true;
                } catch (ExecutionException e) {
                    Throwable cause = e.getCause();
                    if (cause instanceof IOException io) {
                        throw io;
                    }
                    if (cause instanceof RuntimeException runtime) {
                        throw runtime;
                    }
                    if (cause instanceof Error error) {
                        throw error;
                    }
                    throw new IOException(cause);
                }
            }
        } finally {
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }

    private static final class Factory implements ThreadFactory {
        private final AtomicLong count = new AtomicLong();

        @Override
        public Thread newThread(Runnable task) {
            Thread thread = new Thread(task, "quenbry-pipes-io-" + count.incrementAndGet());
            thread.setDaemon(true);
            return thread;
        }
    }
}
