package quenbry.pipes.impl;

import java.io.IOException;

/**
 * Raised by the native read methods when a message is longer than the read: the first part is
 * already stored in the caller's array or buffer, filling the whole range, and the rest of the
 * message waits in the pipe. {@link Pipe} turns it into a partial read; it never reaches a user
 * of the public API.
 */
final class MoreDataException extends IOException {
    private static final long serialVersionUID = 1L;

    MoreDataException(String message) {
        super(message);
    }
}
