package quenbry.bench;

import java.io.Closeable;
import java.io.IOException;
import java.nio.ByteBuffer;

/**
 * A way for two JVMs to talk, as the benchmarks see it: a server that accepts connections one
 * after another and a client that opens them. Each connection moves bytes through direct buffers
 * or through byte arrays, the two ways a Java program holds its data.
 */
interface Transport {
    /** The name in the results table. */
    String name();

    /** Starts listening; the listener's address is what the client passes to {@link #connect}. */
    Listener listen() throws IOException;

    /** Opens a connection to a listener; {@code direct} tells which of the two ways it is used. */
    Connection connect(String address, boolean direct) throws IOException;

    /**
     * Opens a connection, waiting up to {@code seconds} while the listener has no room for it;
     * for a transport whose connect waits anyway, the same as {@link #connect}.
     */
    default Connection connectWaiting(String address, long seconds) throws IOException {
        return connect(address, false);
    }

    interface Listener extends Closeable {
        String address();

        Connection accept(boolean direct) throws IOException;
    }

    interface Connection extends Closeable {
        /** Reads at least one byte into the buffer's remaining space; -1 at end of stream. */
        int read(ByteBuffer direct) throws IOException;

        /** Writes every remaining byte of the buffer. */
        void write(ByteBuffer direct) throws IOException;

        /** Reads at least one byte into the range; -1 at end of stream. */
        int read(byte[] array, int offset, int length) throws IOException;

        /** Writes the whole range. */
        void write(byte[] array, int offset, int length) throws IOException;
    }
}
