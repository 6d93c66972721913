package quenbry.pipes;

/**
 * No server listens on the pipe name: the open of a client end found no instance of it. A later
 * open may succeed once a server is up, which {@link NamedPipe#open(String, PipeMode,
 * java.time.Duration)} waits for.
 */
public class NoSuchPipeException extends NamedPipeException {
    private static final long serialVersionUID = 1L;

    /**
     * The failure for one pipe.
     *
     * @param pipeName the full pipe path
     * @param errorCode the system's error code, usually 2 ({@code ERROR_FILE_NOT_FOUND})
     * @param systemMessage the system's text for the failed call
     */
    public NoSuchPipeException(String pipeName, int errorCode, String systemMessage) {
        super("Nobody serves " + pipeName, pipeName, errorCode, systemMessage);
    }
}
