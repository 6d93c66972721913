package quenbry.pipes;

/** How a pipe carries data. */
public enum PipeMode {
    /**
     * Each write is one message, an empty one too, and each read returns one message: whole, or
     * its first part when the read has less room, the rest following in the next reads (see
     * {@link NamedPipe#isMessageComplete()} and {@link NamedPipe#readMessage()}).
     */
    MESSAGE,
    /** A byte stream: a read returns whatever bytes have arrived, across write boundaries. */
    STREAM
}
