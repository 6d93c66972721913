package quenbry.pipes;

/**
 * The pipe is served, but each of its instances has its client: a later open may succeed once the
 * server accepts again, which {@link NamedPipe#open(String, PipeMode, java.time.Duration)} waits
 * for.
 */
public class PipeBusyException extends NamedPipeException {
    private static final long serialVersionUID = 1L;

    /**
     * The failure for one pipe.
     *
     * @param pipeName the full pipe path
     * @param errorCode the system's error code, usually 231 ({@code ERROR_PIPE_BUSY})
     * @param systemMessage the system's text for the failed call
     */
    public PipeBusyException(String pipeName, int errorCode, String systemMessage) {
        super(
                "Every instance of " + pipeName + " is busy with a client",
                pipeName,
                errorCode,
                systemMessage);
    }
}
