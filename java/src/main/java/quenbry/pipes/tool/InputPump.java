package quenbry.pipes.tool;

import java.io.IOException;
import java.io.InputStream;
import java.util.Arrays;
import java.util.concurrent.ArrayBlockingQueue;
import java.util.concurrent.BlockingQueue;

/**
 * Standard input for the connections of a bridge, one after the other. One daemon thread reads
 * it, so that no connection's sender is left blocked in a read when its connection ends (a
 * blocked read cannot be interrupted): a sender waits in {@link #take()}, which can. A chunk a
 * sender took but could not write is given back and goes to the next connection first.
 */
final class InputPump {
    /** Taken once the input has ended, by every later call too. */
    static final byte[] END = new byte[0];

    private final BlockingQueue<byte[]> chunks = new ArrayBlockingQueue<>(1);
    private volatile IOException failure;
    private byte[] givenBack;

    InputPump(InputStream in, int chunkSize) {
        Thread reader =
                new Thread(
                        () -> {
                            byte[] chunk = new byte[chunkSize];
                            try {
                                int count;
                                while ((count = in.read(chunk)) > 0) {
                                    chunks.put(Arrays.copyOf(chunk, count));
                                }
                            } catch (IOException e) {
                                failure = e;
                            } catch (InterruptedException e) {
                                Thread.currentThread().interrupt();
                                return;
                            }
                            try {
                                chunks.put(END);
                            } catch (InterruptedException e) {
                                Thread.currentThread().interrupt();
                            }
                        },
                        "pipe-input");
        reader.setDaemon(true);
        reader.start();
    }

    /**
     * The next chunk of the input, or {@link #END}; waits for it.
     *
     * @throws IOException what reading the input raised, in place of its end
     */
    byte[] take() throws IOException, InterruptedException {
        byte[] chunk;
        synchronized (this) {
            chunk = givenBack;
            givenBack = null;
        }
        if (chunk == null) {
            chunk = chunks.take();
        }
        if (chunk == END) {
            giveBack(END);
            if (failure != null) {
                throw failure;
            }
        }
        return chunk;
    }

    /** Puts back a chunk that {@link #take()} returned, so that it is taken next. */
    synchronized void giveBack(byte[] chunk) {
        givenBack = chunk;
    }
}
