package quenbry.pipes;

import java.io.IOException;

/**
 * A failure of the system on a named pipe that a program can act on: it names the pipe and
 * carries the system's error code (a Win32 code, which the Linux build reports the same). The
 * message says what happened in terms of this library's calls, followed by the system's own
 * text.
 *
 * <p>Its subclasses tell the cases apart: {@link NoSuchPipeException}, {@link
 * PipeBusyException}, {@link WrongPipeModeException} and {@link PipeNameInUseException}. Other
 * failures of the system arrive as plain {@link IOException}s with the system's message.
 */
public class NamedPipeException extends IOException {
    private static final long serialVersionUID = 1L;

    /** The full pipe path. */
    private final String pipeName;
    /** The system's error code. */
    private final int errorCode;
    /** The system's text for the failed call. */
    private final String systemMessage;

    /**
     * A failure with a message of its own.
     *
     * @param what what happened, in the caller's terms
     * @param pipeName the full pipe path
     * @param errorCode the system's error code
     * @param systemMessage the system's text for the failed call, kept after {@code what}
     */
    protected NamedPipeException(
            String what, String pipeName, int errorCode, String systemMessage) {
        super(
                systemMessage == null || systemMessage.isEmpty()
                        ? what
                        : what + ": " + systemMessage);
        this.pipeName = pipeName;
        this.errorCode = errorCode;
        this.systemMessage = systemMessage;
    }

    /**
     * The pipe the failure concerns.
     *
     * @return the full pipe path as the caller gave it
     */
    public String pipeName() {
        return pipeName;
    }

    /**
     * The system's error code, for example 2 ({@code ERROR_FILE_NOT_FOUND}).
     *
     * @return the code
     */
    public int errorCode() {
        return errorCode;
    }

    /**
     * The system's text for the failed call: the call, the code and its description.
     *
     * @return the text, for example {@code CreateFile('\\.\pipe\demo') failed <2: ...>}
     */
    public String systemMessage() {
        return systemMessage;
    }
}
