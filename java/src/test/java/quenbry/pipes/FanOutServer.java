package quenbry.pipes;

import java.util.ArrayList;
import java.util.List;

/**
 * The server of the fan-out test, run in a JVM of its own so that the two ends of every
 * connection do not share one process's descriptors: on platform threads it accepts COUNT
 * clients, and only then writes one byte to each and waits for each to close.
 *
 * <p>Arguments: NAME COUNT. Prints "listening", then "written" once every byte is out.
 */
public final class FanOutServer {
    private FanOutServer() {}

    public static void main(String[] args) throws Exception {
        String name = args[0];
        int count = Integer.parseInt(args[1]);
        List<NamedPipe> accepted = new ArrayList<>();
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.STREAM)) {
            System.out.println("listening");
            System.out.flush();
            for (int c = 0; c < count; c++) {
                accepted.add(server.accept());
            }
            for (NamedPipe pipe : accepted) {
                pipe.write(new byte[] {42});
            }
            System.out.println("written");
            System.out.flush();
            byte[] one = new byte[1];
            for (NamedPipe pipe : accepted) {
                pipe.setTimeout(60_000);
                if (pipe.read(one) != -1) {
                    throw new AssertionError("a client wrote instead of closing");
                }
                pipe.close();
            }
        }
    }
}
