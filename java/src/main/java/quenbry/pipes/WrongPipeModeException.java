package quenbry.pipes;

/**
 * The pipe was opened in message mode, but its server made it a byte-stream pipe, which has no
 * messages to read.
 */
public class WrongPipeModeException extends NamedPipeException {
    private static final long serialVersionUID = 1L;

    /**
     * The failure for one pipe.
     *
     * @param pipeName the full pipe path
     * @param errorCode the system's error code, usually 87 ({@code ERROR_INVALID_PARAMETER}: the
     *     message read mode was refused)
     * @param systemMessage the system's text for the failed call
     */
    public WrongPipeModeException(String pipeName, int errorCode, String systemMessage) {
        super(
                pipeName + " is a stream pipe; open it in stream mode",
                pipeName,
                errorCode,
                systemMessage);
    }
}
