package quenbry.pipes.tool;

import java.io.IOException;
import quenbry.pipes.NamedPipe;

/** Lets tests in other packages use the tool's echo loop. */
public final class EchoAccess {
    private EchoAccess() {}

    public static long echo(NamedPipe pipe) throws IOException {
        return PipeTool.echo(pipe, 65536);
    }
}
