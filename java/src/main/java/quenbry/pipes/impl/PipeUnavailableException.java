package quenbry.pipes.impl;

import java.io.IOException;

/**
 * Raised by the native open methods when nobody serves the name yet or every instance of it has
 * its client: the failures that a later attempt may not meet. An open without a wait passes it
 * on as the {@link IOException} it is; an open with a wait tries again.
 */
final class PipeUnavailableException extends IOException {
    private static final long serialVersionUID = 1L;

    PipeUnavailableException(String message) {
        super(message);
    }
}
