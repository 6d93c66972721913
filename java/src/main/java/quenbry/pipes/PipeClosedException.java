package quenbry.pipes;

import java.nio.channels.ClosedChannelException;

/**
 * Use of a pipe or pipe server after {@link NamedPipe#close()} or {@link
 * NamedPipeServer#close()}: the {@link ClosedChannelException} of the channel contract, with a
 * message that says which of the two was closed.
 */
public class PipeClosedException extends ClosedChannelException {
    private static final long serialVersionUID = 1L;

    /** What was closed. */
    private final String message;

    /**
     * The failure of one call.
     *
     * @param message what was closed, for example {@code Pipe closed}
     */
    public PipeClosedException(String message) {
        this.message = message;
    }

    @Override
    public String getMessage() {
        return message;
    }
}
