package quenbry.pipes;

import java.io.IOException;
import java.nio.channels.AsynchronousCloseException;
import java.nio.channels.ClosedChannelException;
import java.util.ArrayDeque;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Executor;
import quenbry.pipes.impl.Pipe;
import quenbry.pipes.impl.PipeServer;

/**
 * The asynchronous accepts of one server: while any is waiting, one daemon thread of the
 * server's own accepts and hands each connection to the oldest waiting request, so that a
 * server costs one thread however many accepts wait, and none while none does. A connection
 * whose request was cancelled meanwhile goes to the next request.
 */
final class AsyncAcceptor {
    private final PipeServer server;
    private final PipeMode mode;
    private final ArrayDeque<Request> waiting = new ArrayDeque<>();
    // Connections accepted after their request went; handed to the next requests first.
    private final ArrayDeque<Pipe> ready = new ArrayDeque<>();
    private boolean running;

    private static final class Request {
        final CompletableFuture<AsynchronousNamedPipe> future = new CompletableFuture<>();
        final Executor handlers;

        Request(Executor handlers) {
            this.handlers = handlers;
        }
    }

    AsyncAcceptor(PipeServer server, PipeMode mode) {
        this.server = server;
        this.mode = mode;
    }

    CompletableFuture<AsynchronousNamedPipe> accept(Executor handlers) {
        Request request = new Request(handlers);
        Pipe early;
        synchronized (this) {
            early = ready.poll();
            if (early == null) {
                waiting.add(request);
                if (!running) {
                    running = true;
                    Thread thread = new Thread(this::run, "quenbry-pipes-acceptor");
                    thread.setDaemon(true);
                    try {
                        thread.start();
                    } catch (Throwable e) {
                        running = false;
                        waiting.remove(request);
                        request.future.completeExceptionally(e);
                    }
                }
            }
        }
        if (early != null) {
            hand(request, early);
        }
        return request.future;
    }

    private void run() {
        while (true) {
            synchronized (this) {
                waiting.removeIf(request -> request.future.isDone());
                if (waiting.isEmpty()) {
                    running = false;
                    return;
                }
            }
            Pipe pipe;
            try {
                pipe = server.accept();
            } catch (IOException | RuntimeException e) {
                if (failed(e)) {
                    return;
                }
                continue;
            }
            Request next;
            synchronized (this) {
                next = nextWaiting();
                if (next == null) {
                    ready.add(pipe);
                }
            }
            if (next != null) {
                hand(next, pipe);
            }
        }
    }

    /**
     * A failed accept: a closed server fails every waiting request and ends the thread (true);
     * any other failure goes to the oldest request alone, and the thread goes on.
     */
    private boolean failed(Exception e) {
        if (server.isClosed()) {
            Request[] all;
            synchronized (this) {
                all = waiting.toArray(new Request[0]);
                waiting.clear();
                running = false;
            }
            for (Request request : all) {
                request.future.completeExceptionally(
                        e instanceof ClosedChannelException ? e : closedCause(e));
            }
            return true;
        }
        Request next;
        synchronized (this) {
            next = nextWaiting();
        }
        if (next != null) {
            next.future.completeExceptionally(e);
        }
        return false;
    }

    private static AsynchronousCloseException closedCause(Exception e) {
        AsynchronousCloseException closed = new AsynchronousCloseException();
        closed.initCause(e);
        return closed;
    }

    // Under the lock: the oldest request still waiting, taken from the queue.
    private Request nextWaiting() {
        Request next;
        while ((next = waiting.poll()) != null) {
            if (!next.future.isDone()) {
                return next;
            }
        }
        return null;
    }

    private void hand(Request request, Pipe pipe) {
        AsynchronousNamedPipe channel;
        try {
            channel = AsynchronousNamedPipe.wrap(pipe, mode, request.handlers);
        } catch (IOException | RuntimeException e) {
            request.future.completeExceptionally(e);
            return;
        }
        if (!request.future.complete(channel)) {
            // Cancelled as it came: the connection is kept for the next request.
            synchronized (this) {
                ready.add(pipe);
            }
        }
    }

    /** Closes the connections nobody took; the server is closing. */
    void closeReady() {
        Pipe[] left;
        synchronized (this) {
            left = ready.toArray(new Pipe[0]);
            ready.clear();
        }
        for (Pipe pipe : left) {
            try {
                pipe.close();
            } catch (IOException ignored) {
                // The server is closing; the connection goes with it.
            }
        }
    }
}
