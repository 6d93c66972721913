package quenbry.pipes;

/** How a pipe carries data. */
public enum PipeMode {
    /**
     * Each write is one message and each read returns one whole message. A read buffer must be
     * large enough for the message it receives; a shorter one makes the read fail.
     */
    MESSAGE,
    /** A byte stream: a read returns whatever bytes have arrived, across write boundaries. */
    STREAM
}
