import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import quenbry.pipes.NamedPipe;
import quenbry.pipes.NamedPipeServer;
import quenbry.pipes.PipeMode;

/**
 * A program that uses the installed artifact as any user would: a server and a client in one
 * process exchange a message longer than the reader's first array, then the client closes.
 * Prints what it read; exits non-zero when something differs.
 */
public final class Consumer {
    public static void main(String[] args) throws Exception {
        String name = "qp-consumer-" + ProcessHandle.current().pid();
        byte[] sent = "a message from the consumer".getBytes(StandardCharsets.UTF_8);
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.MESSAGE)) {
            NamedPipe client = NamedPipe.open(name, PipeMode.MESSAGE, Duration.ofSeconds(10));
            NamedPipe accepted = server.accept();
            accepted.setTimeout(Duration.ofSeconds(10));
            client.write(sent);
            byte[] part = new byte[4];
            int count = accepted.read(part);
            boolean complete = accepted.isMessageComplete();
            byte[] rest = accepted.readMessage();
            String got =
                    new String(part, 0, count, StandardCharsets.UTF_8)
                            + new String(rest, StandardCharsets.UTF_8);
            System.out.println("read: " + got + " (first part complete: " + complete + ")");
            if (!got.equals(new String(sent, StandardCharsets.UTF_8)) || complete) {
                throw new IOException("the message arrived changed");
            }
            client.close();
            if (accepted.read(part) != -1) {
                throw new IOException("no end of stream after the close");
            }
            accepted.close();
        }
        System.out.println("consumer ok");
    }
}
