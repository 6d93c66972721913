package quenbry.bench;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.CompletionHandler;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import quenbry.pipes.AsynchronousNamedPipe;
import quenbry.pipes.NamedPipeServer;
import quenbry.pipes.PipeMode;

/**
 * The echo of {@link ManyConnectionsBench} through {@link AsynchronousNamedPipe}: one JVM, a
 * server that echoes every connection it took with {@link NamedPipeServer#acceptAsync()} by
 * completion handlers, and {@code --clients} channels that each make {@code --round-trips}
 * 64-byte round trips by completion handlers, all at once; no thread per connection on either
 * side. Prints round trips per second over all clients in the lines of the other benchmarks,
 * with the transport {@code quenbry-async-stream} or {@code quenbry-async-message}.
 */
public final class AsyncEchoBench {
    private static final long BOUND_SECONDS = 300;
    private static final int MESSAGE = 64;

    private AsyncEchoBench() {}

    public static void main(String[] args) throws Exception {
        PipeMode mode = null;
        int clients = 1000;
        int roundTrips = 200;
        for (int i = 0; i + 1 < args.length; i += 2) {
            switch (args[i]) {
                case "--mode": mode = PipeMode.valueOf(args[i + 1].toUpperCase()); break;
                case "--clients": clients = Integer.parseInt(args[i + 1]); break;
                case "--round-trips": roundTrips = Integer.parseInt(args[i + 1]); break;
                default: usage();
            }
        }
        if (mode == null || clients < 1 || roundTrips < 1) {
            usage();
        }
        String name = "eskbench-async-" + ProcessHandle.current().pid();
        AtomicReference<Throwable> failure = new AtomicReference<>();
        List<AsynchronousNamedPipe> open = new ArrayList<>();
        try (NamedPipeServer server = NamedPipeServer.create(name, mode)) {
            List<CompletableFuture<AsynchronousNamedPipe>> accepts = new ArrayList<>();
            for (int i = 0; i < clients; i++) {
                accepts.add(server.acceptAsync());
            }
            for (int i = 0; i < clients; i++) {
                open.add(AsynchronousNamedPipe.open(name, mode, Duration.ofSeconds(BOUND_SECONDS)));
            }
            for (CompletableFuture<AsynchronousNamedPipe> accept : accepts) {
                AsynchronousNamedPipe pipe = accept.get(BOUND_SECONDS, TimeUnit.SECONDS);
                open.add(pipe);
                new Echo(pipe, failure).start();
            }
            CountDownLatch done = new CountDownLatch(clients);
            long start = System.nanoTime();
            for (int i = 0; i < clients; i++) {
                new Client(open.get(i), roundTrips, done, failure).start();
            }
            if (!done.await(BOUND_SECONDS, TimeUnit.SECONDS)) {
                throw new IOException("the clients did not finish", failure.get());
            }
            double seconds = (System.nanoTime() - start) / 1e9;
            if (failure.get() != null) {
                throw new IOException("an exchange failed", failure.get());
            }
            System.out.printf("R,quenbry-async-%s,echo-%d,array,rate,round trips/s,0,%.6g%n",
                    mode.name().toLowerCase(), clients, (double) clients * roundTrips / seconds);
        } finally {
            for (AsynchronousNamedPipe pipe : open) {
                pipe.close();
            }
        }
    }

    /** Writes a 64-byte message, reads its echo whole, and again, {@code rounds} times. */
    private static final class Client implements CompletionHandler<Integer, Void> {
        private final AsynchronousNamedPipe pipe;
        private final ByteBuffer buffer = ByteBuffer.allocateDirect(MESSAGE);
        private final CountDownLatch done;
        private final AtomicReference<Throwable> failure;
        private int left;
        private boolean writing;

        Client(AsynchronousNamedPipe pipe, int rounds, CountDownLatch done,
                AtomicReference<Throwable> failure) {
            this.pipe = pipe;
            this.left = rounds;
            this.done = done;
            this.failure = failure;
        }

        void start() {
            writing = true;
            pipe.write(buffer, null, this);
        }

        @Override
        public void completed(Integer count, Void unused) {
            if (count < 0) {
                failed(new IOException("the server closed"), null);
                return;
            }
            if (buffer.hasRemaining()) {
                if (writing) {
                    pipe.write(buffer, null, this);
                } else {
                    pipe.read(buffer, null, this);
                }
                return;
            }
            buffer.clear();
            if (writing) {
                writing = false;
                pipe.read(buffer, null, this);
            } else if (--left > 0) {
                start();
            } else {
                done.countDown();
            }
        }

        @Override
        public void failed(Throwable e, Void unused) {
            failure.compareAndSet(null, e);
            done.countDown();
        }
    }

    /** Echoes what it reads until the client closes. */
    private static final class Echo implements CompletionHandler<Integer, Void> {
        private final AsynchronousNamedPipe pipe;
        private final ByteBuffer buffer = ByteBuffer.allocateDirect(MESSAGE);
        private final AtomicReference<Throwable> failure;
        private boolean writing;

        Echo(AsynchronousNamedPipe pipe, AtomicReference<Throwable> failure) {
            this.pipe = pipe;
            this.failure = failure;
        }

        void start() {
            pipe.read(buffer, null, this);
        }

        @Override
        public void completed(Integer count, Void unused) {
            if (!writing && count < 0) {
                return;
            }
            if (!writing) {
                buffer.flip();
                writing = true;
            }
            if (buffer.hasRemaining()) {
                pipe.write(buffer, null, this);
                return;
            }
            writing = false;
            buffer.clear();
            pipe.read(buffer, null, this);
        }

        @Override
        public void failed(Throwable e, Void unused) {
            // A close at the end of the run ends the server's reads.
            if (pipe.isOpen()) {
                failure.compareAndSet(null, e);
            }
        }
    }

    private static void usage() {
        System.err.println(
                "usage: AsyncEchoBench --mode stream|message [--clients N] [--round-trips N]");
        System.exit(2);
    }
}
