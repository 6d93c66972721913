package quenbry.pipes;

/**
 * A server could not be created because the name is taken: a message server wants the name for
 * itself, and all servers of one name share its mode. On Windows a server of another user can hold
 * the name too.
 */
public class PipeNameInUseException extends NamedPipeException {
    private static final long serialVersionUID = 1L;

    /**
     * The failure for one pipe.
     *
     * @param pipeName the full pipe path
     * @param errorCode the system's error code, usually 5 ({@code ERROR_ACCESS_DENIED})
     * @param systemMessage the system's text for the failed call
     */
    public PipeNameInUseException(String pipeName, int errorCode, String systemMessage) {
        super(
                pipeName + " is already served: by another server, or by one of the other mode",
                pipeName,
                errorCode,
                systemMessage);
    }
}
