import java.io.IOException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import quenbry.pipes.impl.Pipe;
import quenbry.pipes.impl.PipeBase;
import quenbry.pipes.impl.PipeFactory;
import quenbry.pipes.impl.PipeServer;

/**
 * Drives the native library through a Java layer of its four peer classes alone, which lacks
 * every exception class of the library's own: each failure the library would raise as one of
 * those must arrive as java.io.IOException with the system's message. Arguments: the library
 * file. Exits 0 when every check holds; otherwise prints each failed check and exits 1.
 */
public final class MinimalLayerCheck {
    private static final List<String> failures = new ArrayList<>();
    private static final List<Long> handles = new ArrayList<>();
    private static final String PREFIX = "\\\\.\\pipe\\qp-minimal-" + ProcessHandle.current().pid();

    private MinimalLayerCheck() {}

    /** A native call that must fail. */
    private interface Failing {
        long call() throws IOException;
    }

    private static void check(boolean holds, String what) {
        if (!holds) {
            failures.add(what);
        }
    }

    private static long keep(long handle) {
        handles.add(handle);
        return handle;
    }

    /** The failure of `call`, which must be exactly an IOException whose message has `code`. */
    private static IOException fails(String what, String messageStart, int code, Failing call) {
        try {
            long handle = call.call();
            keep(handle);
            check(false, what + ": no failure (handle " + handle + ")");
            return null;
        } catch (IOException e) {
            check(e.getClass() == IOException.class, what + ": " + e.getClass().getName());
            String message = String.valueOf(e.getMessage());
            check(message.startsWith(messageStart), what + ": message " + message);
            check(message.contains("<" + code + ": "), what + ": no code " + code + ": " + message);
            return e;
        } catch (Throwable e) {
            check(false, what + ": " + e);
            return null;
        }
    }

    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        for (String own :
                new String[] {
                    "quenbry.pipes.impl.MoreDataException", "quenbry.pipes.NoSuchPipeException",
                    "quenbry.pipes.PipeBusyException", "quenbry.pipes.WrongPipeModeException",
                    "quenbry.pipes.PipeNameInUseException"
                }) {
            try {
                Class.forName(own);
                check(false, own + " is on the class path: the layer is not minimal");
            } catch (ClassNotFoundException expected) {
                // The layer lacks it, as it should.
            }
        }

        // A message longer than the read: its first part is stored, the read fails, and the rest
        // stays for the next read.
        String message = PREFIX + "-message";
        long server = keep(PipeFactory.doCreateMessageServer(message, 4096, 4096));
        long client = keep(PipeFactory.doCreateMessagePipe(message));
        long accepted = keep(PipeServer.doAccept(server));
        Pipe.doWriteB(accepted, "abcdefgh".getBytes("US-ASCII"), 0, 8);
        byte[] part = new byte[8];
        fails(
                "a short message read",
                "ReadFile() failed <234: ",
                234,
                () -> Pipe.doReadB(client, part, 0, 3));
        check(
                new String(part, 0, 3, "US-ASCII").equals("abc"),
                "the first part is stored: " + Arrays.toString(part));
        int rest = Pipe.doReadB(client, part, 3, 5);
        check(
                rest == 5 && new String(part, "US-ASCII").equals("abcdefgh"),
                "the rest follows: " + rest + " " + Arrays.toString(part));

        fails(
                "an open of a name nobody serves",
                "CreateFile('",
                2,
                () -> PipeFactory.doCreateMessagePipe(PREFIX + "-nobody"));
        fails(
                "a stream open of a name nobody serves",
                "CreateFile('",
                2,
                () -> PipeFactory.doCreateStreamPipe(PREFIX + "-nobody", 0, 0));

        // The only instance of a stream server has its client: a second open finds it busy.
        String busy = PREFIX + "-busy";
        keep(PipeFactory.doCreateStreamServer(busy, 0, 0));
        keep(PipeFactory.doCreateStreamPipe(busy, 0, 0));
        fails(
                "an open of a busy pipe",
                "CreateFile('",
                231,
                () -> PipeFactory.doCreateStreamPipe(busy, 0, 0));
        String stream = PREFIX + "-stream";
        keep(PipeFactory.doCreateStreamServer(stream, 0, 0));
        fails(
                "a message open of a byte pipe",
                "SetNamedPipeHandleState() failed <87: ",
                87,
                () -> PipeFactory.doCreateMessagePipe(stream));
        fails(
                "a second server on a message server's name",
                "CreateNamedPipeW('",
                5,
                () -> PipeFactory.doCreateMessageServer(message, 4096, 4096));

        for (long handle : handles) {
            PipeBase.release(handle);
        }
        if (!failures.isEmpty()) {
            for (String failure : failures) {
                System.out.println("FAILED: " + failure);
            }
            System.exit(1);
        }
        System.out.println("the peer classes alone get IOException for each failure");
    }
}
