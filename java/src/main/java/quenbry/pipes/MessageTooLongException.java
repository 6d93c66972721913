package quenbry.pipes;

import java.io.IOException;

/**
 * A message longer than the limit a read was given: {@link NamedPipe#readMessage(int)} refuses
 * it without keeping more than the limit in memory, and skips the rest of it, so that the next
 * read starts with the next message.
 */
public class MessageTooLongException extends IOException {
    private static final long serialVersionUID = 1L;

    /** The length of the refused message. */
    private final long length;
    /** The limit of the read. */
    private final int limit;

    /**
     * The failure for one message.
     *
     * @param length the length of the refused message, in bytes
     * @param limit the longest message the read accepted
     */
    public MessageTooLongException(long length, int limit) {
        super("A message of " + length + " bytes is longer than the limit of " + limit
                + " bytes; it was skipped");
        this.length = length;
        this.limit = limit;
    }

    /**
     * The length of the refused message.
     *
     * @return its length in bytes
     */
    public long length() {
        return length;
    }

    /**
     * The limit of the read.
     *
     * @return the longest message the read accepted, in bytes
     */
    public int limit() {
        return limit;
    }
}
