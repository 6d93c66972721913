package quenbry.pipes;

import java.io.IOException;
import java.util.ArrayDeque;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Executor;
import quenbry.pipes.impl.Pipe;
import quenbry.pipes.impl.PipeServer;

/**
 * The asynchronous accepts of one server: each request is an accept of the server's peer that
 * waits through the completion engine, so that no thread waits for a client however many
 * accepts wait. A connection whose request was cancelled as it came goes to the next request.
 */
final class AsyncAcceptor {
    private final PipeServer server;
    private final PipeMode mode;
    // Connections accepted after their request went; handed to the next requests first.
    private final ArrayDeque<Pipe> ready = new ArrayDeque<>();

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
        }
        if (early != null) {
            hand(request, early);
            return request.future;
        }
        CompletableFuture<Pipe> pending;
        try {
            pending = server.acceptAsync();
        } catch (IOException | RuntimeException e) {
            request.future.completeExceptionally(e);
            return request.future;
        }
        // A cancelled request gives up its place among the server's waiting accepts.
        request.future.whenComplete(
                (channel, failure) -> {
                    if (request.future.isCancelled()) {
                        pending.cancel(false);
                    }
                });
        pending.whenComplete(
                (pipe, failure) -> {
                    if (failure != null) {
                        request.future.completeExceptionally(failure);
                    } else {
                        hand(request, pipe);
                    }
                });
        return request.future;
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
