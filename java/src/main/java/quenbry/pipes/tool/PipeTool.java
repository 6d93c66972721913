package quenbry.pipes.tool;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.io.PrintStream;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.nio.channels.ClosedChannelException;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import quenbry.pipes.NamedPipe;
import quenbry.pipes.NamedPipeServer;
import quenbry.pipes.PipeMode;
import quenbry.pipes.impl.NativeLibrary;

/**
 * Command-line tool for named pipes, in the manner of netcat; the main class of
 * quenbry-pipes.jar. Exit codes: 0 success, 1 failure, 2 bad usage or bad pipe name.
 */
public final class PipeTool {
    static final String PROGRAM = "quenbry-pipes";
    static final int EXIT_FAILURE = 1;
    static final int EXIT_USAGE = 2;

    private static final String USAGE =
            String.join(
                    System.lineSeparator(),
                    "usage: java -jar quenbry-pipes.jar COMMAND [OPTIONS] [NAME] [TEXT...]",
                    "",
                    "commands:",
                    "  serve NAME         accept connections one after another and echo back what",
                    "                     each sends (in message mode each message whole); with",
                    "                     --stdio, copy standard input to each connection and the",
                    "                     connection to standard output instead",
                    "  connect NAME       copy standard input to the pipe and what comes back to",
                    "                     standard output, until the server closes the pipe or",
                    "                     --linger MS after standard input ends. The server's",
                    "                     close ends it with exit code 0, even during a write:",
                    "                     what the server did not read is dropped, as bytes",
                    "                     still in the pipe are (a status line says so); a",
                    "                     read or write that fails otherwise (--timeout) exits",
                    "                     with 1",
                    "  send NAME TEXT...  send each TEXT, print the reply and the round-trip time",
                    "  send --bytes N NAME",
                    "                     send N bytes of test data, check the echo and print",
                    "                     the throughput",
                    "  demo               run a server and a client in two JVMs and print figures",
                    "",
                    "NAME is a short name (demo) or a full path (\\\\.\\pipe\\demo).",
                    "Standard output carries only data: what comes through the pipe (serve",
                    "--stdio, connect), the replies and figures (send), the demo's report; status",
                    "lines and errors go to standard error.",
                    "",
                    "options, with the commands they apply to:",
                    "  --message          serve, connect, send: message mode, each write is one",
                    "                     message",
                    "  --stream           serve, connect, send: byte-stream mode (the default)",
                    "  --buffer-size N    serve, connect, send: bytes per read and write (default",
                    "                     65536; send --bytes writes at most 65536). In message",
                    "                     mode serve --stdio and connect send each read of",
                    "                     standard input as one message of at most N bytes. It",
                    "                     does not limit a message: serve echoes a longer one",
                    "                     whole, send reads each reply whole, serve --stdio and",
                    "                     connect copy it out in parts of at most N bytes.",
                    "  --send-size N      serve: the send buffer the server asks the system for,",
                    "                     in bytes (default 65536)",
                    "  --receive-size N   serve: the receive buffer the server asks the system",
                    "                     for, in bytes (default 65536)",
                    "  --timeout MS       serve, connect, send: time limit of each read and write,",
                    "                     0 = none (default 0); when it expires the connection",
                    "                     ends with an error",
                    "  --wait MS          connect, send: wait up to MS for the server to create",
                    "                     the name or free an instance, 0 = no limit (default:",
                    "                     fail at once)",
                    "  --count N          serve: stop after N connections (default: no limit)",
                    "  --stdio            serve: copy standard input and output instead of echoing",
                    "  --bytes N          send, demo: bytes of test data to send and check (demo:",
                    "                     default " + Demo.DEFAULT_BYTES + ")",
                    "  --linger MS        connect, serve --stdio: how long to wait for replies",
                    "                     after standard input ends, then close (default 1000)",
                    "  --messages N       demo: message round trips to time (default 1000)",
                    "  -h, --help         print this text",
                    "",
                    "Each option may be given once; --message and --stream exclude each other, as",
                    "do TEXT and --bytes.");

    /** The commands each option applies to; the demo's two halves are the tool's own. */
    private static final Map<String, List<String>> APPLIES = new LinkedHashMap<>();

    static {
        List<String> modes = Arrays.asList("serve", "connect", "send");
        APPLIES.put("--message", modes);
        APPLIES.put("--stream", modes);
        APPLIES.put("--buffer-size", Arrays.asList("serve", "connect", "send", "demo-client"));
        APPLIES.put("--send-size", Arrays.asList("serve"));
        APPLIES.put("--receive-size", Arrays.asList("serve"));
        APPLIES.put("--timeout", modes);
        APPLIES.put("--wait", Arrays.asList("connect", "send"));
        APPLIES.put("--count", Arrays.asList("serve"));
        APPLIES.put("--stdio", Arrays.asList("serve"));
        APPLIES.put("--bytes", Arrays.asList("send", "demo", "demo-client"));
        APPLIES.put("--linger", Arrays.asList("serve", "connect"));
        APPLIES.put("--messages", Arrays.asList("demo", "demo-client"));
    }

    private PipeTool() {}

    public static void main(String[] args) {
        int code = run(args, System.in, System.out, System.err);
        System.out.flush();
        System.exit(code);
    }

    /** Runs one command; returns the exit code. */
    static int run(String[] args, InputStream in, PrintStream out, PrintStream err) {
        Options options;
        try {
            options = Options.parse(args);
        } catch (UsageException e) {
            err.println(PROGRAM + ": " + e.getMessage());
            err.println("Try 'java -jar quenbry-pipes.jar --help'.");
            return EXIT_USAGE;
        }
        if (options.help) {
            out.println(USAGE);
            return 0;
        }
        try {
            switch (options.command) {
                case "serve":
                    return serve(options, in, out, err);
                case "connect":
                    return connect(options, in, out, err);
                case "send":
                    return send(options, out);
                case "demo":
                    return Demo.run(options, out, err);
                case "demo-server":
                    return Demo.server(options, out, err);
                case "demo-client":
                    return Demo.client(options, out);
                default:
                    throw new AssertionError(options.command);
            }
        } catch (IllegalArgumentException e) {
            err.println(PROGRAM + ": error: " + e.getMessage());
            return EXIT_USAGE;
        } catch (IOException e) {
            err.println(PROGRAM + ": error: " + describe(e));
            return EXIT_FAILURE;
        } catch (UnsatisfiedLinkError e) {
            err.println(PROGRAM + ": error: cannot load the native library: " + e.getMessage());
            return EXIT_FAILURE;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            err.println(PROGRAM + ": error: interrupted");
            return EXIT_FAILURE;
        }
    }

    static String describe(IOException e) {
        String message = e.getMessage();
        String name = e.getClass().getSimpleName();
        return message == null || message.isEmpty() ? name : message;
    }

    private static int serve(Options options, InputStream in, PrintStream out, PrintStream err)
            throws IOException {
        String path = NamedPipe.path(options.name);
        try (NamedPipeServer server =
                NamedPipeServer.create(
                        path, options.mode, options.sendSize, options.receiveSize)) {
            err.println("listening on " + path + " (" + mode(options.mode) + ")");
            err.flush();
            serveConnections(server, options, in, out, err);
        }
        return 0;
    }

    /**
     * Accepts and serves connections until {@code options.count} have been served. A failure
     * within one connection is reported and the next is accepted; a failed accept ends the
     * loop, since a server whose connect failed stays closed and would fail every later accept.
     */
    static void serveConnections(
            NamedPipeServer server,
            Options options,
            InputStream in,
            PrintStream out,
            PrintStream err)
            throws IOException {
        // One reader of standard input for all connections, so that nothing it read is lost
        // with a connection that ended before its chunk could be sent.
        InputPump input = options.stdio ? new InputPump(in, options.bufferSize) : null;
        for (long served = 0; options.count < 0 || served < options.count; served++) {
            NamedPipe accepted = server.accept();
            try (NamedPipe pipe = accepted) {
                pipe.setTimeout(options.timeout);
                if (input != null) {
                    // A write that the client's close cut short gave its chunk back for the
                    // next connection: nothing was lost, so there is nothing to report.
                    bridge(pipe, input, out, options.bufferSize, options.linger);
                } else {
                    long bytes = echo(pipe, options.bufferSize);
                    err.println("connection " + (served + 1) + ": echoed " + bytes + " bytes");
                }
            } catch (IOException e) {
                err.println(PROGRAM + ": connection " + (served + 1) + ": " + describe(e));
            }
        }
    }

    /**
     * Sends everything read back to the peer until it closes; returns the byte count. In message
     * mode each message goes back whole, whatever its length, an empty one too.
     */
    static long echo(NamedPipe pipe, int bufferSize) throws IOException {
        if (pipe.mode() == PipeMode.MESSAGE) {
            long total = 0;
            byte[] message;
            while ((message = pipe.readMessage()) != null) {
                pipe.write(message);
                total += message.length;
            }
            return total;
        }
        ByteBuffer buffer = ByteBuffer.allocateDirect(bufferSize);
        long total = 0;
        while (true) {
            buffer.clear();
            int count = pipe.read(buffer);
            if (count < 0) {
                return total;
            }
            buffer.flip();
            pipe.write(buffer);
            total += count;
        }
    }

    private static int connect(Options options, InputStream in, PrintStream out, PrintStream err)
            throws IOException {
        try (NamedPipe pipe = open(options)) {
            pipe.setTimeout(options.timeout);
            IOException cutShort = bridge(pipe, in, out, options.bufferSize, options.linger);
            if (cutShort != null) {
                err.println(
                        PROGRAM
                                + ": the server closed the pipe during a write: "
                                + describe(cutShort));
            }
        }
        return 0;
    }

    /** Opens the client end, with the wait of {@code --wait} if one was given. */
    static NamedPipe open(Options options) throws IOException {
        return options.wait < 0
                ? NamedPipe.open(options.name, options.mode)
                : NamedPipe.open(options.name, options.mode, Duration.ofMillis(options.wait));
    }

    /**
     * Copies {@code in} to the pipe in a second thread and the pipe to {@code out} in this one,
     * until the peer closes the pipe. A pipe has no half-close, so when {@code in} ends the
     * replies still on their way are awaited for {@code lingerMillis}, then the pipe is closed.
     *
     * <p>The peer's close is the normal end, whatever the sender was doing: a write it fails or
     * cuts short is not an error, since bytes the peer did not read are dropped just the same
     * when they reached the pipe's buffer before the close. The bridge fails when a read fails,
     * when a write fails and the peer has not closed (a timeout, which closes the pipe, or an
     * error of the system), or when {@code in} cannot be read.
     *
     * @return the failure of a write that the peer's close cut short, for the caller to
     *     mention; null when there was none
     */
    static IOException bridge(
            NamedPipe pipe, InputStream in, OutputStream out, int bufferSize, int lingerMillis)
            throws IOException {
        return bridge(pipe, new InputPump(in, bufferSize), out, bufferSize, lingerMillis);
    }

    /**
     * As {@link #bridge(NamedPipe, InputStream, OutputStream, int, int)}, with the input of a
     * pump that outlives the connection: what this connection's sender took but could not send,
     * because the peer had gone, is left for the next connection.
     */
    static IOException bridge(
            NamedPipe pipe, InputPump input, OutputStream out, int bufferSize, int lingerMillis)
            throws IOException {
        AtomicReference<IOException> writeFailure = new AtomicReference<>();
        AtomicReference<IOException> inputFailure = new AtomicReference<>();
        Thread sender =
                new Thread(
                        () -> {
                            try {
                                byte[] chunk;
                                while ((chunk = input.take()) != InputPump.END) {
                                    try {
                                        pipe.write(chunk);
                                    } catch (IOException e) {
                                        input.giveBack(chunk);
                                        writeFailure.set(e);
                                        return;
                                    }
                                }
                                Thread.sleep(lingerMillis);
                                pipe.close();
                            } catch (InterruptedException e) {
                                Thread.currentThread().interrupt();
                            } catch (IOException e) {
                                inputFailure.set(e);
                            }
                        },
                        "pipe-sender");
        sender.setDaemon(true);
        sender.start();
        boolean peerClosed;
        IOException readFailure = null;
        try {
            peerClosed = copyFromPipe(pipe, out, bufferSize);
        } catch (IOException e) {
            peerClosed = false;
            readFailure = e;
        } finally {
            // The peer has gone or the pipe was closed here: the sender ends, having given back
            // a chunk it could not send, before the next connection takes the input.
            sender.interrupt();
            try {
                sender.join();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        if (inputFailure.get() != null) {
            throw inputFailure.get();
        }
        // A write's timeout closes the pipe under the read, which may then see the end of the
        // pipe as if the peer had closed, or, when it starts after the close, fail on the closed
        // handle: a timeout is always the write's own failure.
        IOException failure = writeFailure.get();
        if (readFailure != null) {
            throw failure instanceof SocketTimeoutException ? failure : readFailure;
        }
        if (failure != null && (!peerClosed || failure instanceof SocketTimeoutException)) {
            throw failure;
        }
        return failure;
    }

    /**
     * Copies the pipe to {@code out} until it ends. Returns true when it read the end of the
     * pipe, which the peer's close gives; false when the pipe was closed at this end.
     */
    private static boolean copyFromPipe(NamedPipe pipe, OutputStream out, int bufferSize)
            throws IOException {
        byte[] chunk = new byte[bufferSize];
        try {
            int count;
            // 0 is an empty message, which the copy passes over: only -1 ends the pipe.
            while ((count = pipe.read(chunk, 0, chunk.length)) >= 0) {
                out.write(chunk, 0, count);
                out.flush();
            }
            return true;
        } catch (ClosedChannelException e) {
            // Closed at this end, whether the close woke a read in progress or came before the
            // next one.
            return false;
        }
    }

    private static int send(Options options, PrintStream out)
            throws IOException, InterruptedException {
        try (NamedPipe pipe = open(options)) {
            pipe.setTimeout(options.timeout);
            if (options.bytes >= 0) {
                Figures.stream(pipe, options.bytes, options.bufferSize, out);
                return 0;
            }
            byte[] reply = new byte[options.bufferSize];
            for (String text : options.texts) {
                byte[] message = text.getBytes(StandardCharsets.UTF_8);
                if (reply.length < message.length) {
                    // The echo of a text is as long as the text.
                    reply = new byte[message.length];
                }
                long start = System.nanoTime();
                pipe.write(message);
                int got = readReply(pipe, reply, message.length);
                long micros = (System.nanoTime() - start) / 1000;
                out.println(replyLine(new String(reply, 0, got, StandardCharsets.UTF_8), micros));
            }
        }
        return 0;
    }

    /** One line of send's output; an empty reply is named, so that no space stands alone. */
    static String replyLine(String reply, long micros) {
        return reply.isEmpty()
                ? "reply: (empty, " + micros + " us round trip)"
                : "reply: " + reply + " (" + micros + " us round trip)";
    }

    /**
     * Reads the reply to a message of {@code expected} bytes: one whole message in message mode,
     * copied into {@code reply} as far as it fits; as many reads as it takes in stream mode.
     * {@code reply} must have room for all of it.
     */
    static int readReply(NamedPipe pipe, byte[] reply, int expected) throws IOException {
        if (expected > reply.length) {
            // A stream read of the missing bytes into no room would return 0 for ever.
            throw new IllegalArgumentException(
                    "reply of " + expected + " bytes does not fit " + reply.length);
        }
        if (pipe.mode() == PipeMode.MESSAGE) {
            byte[] message = pipe.readMessage();
            if (message == null) {
                throw new IOException("the server closed the pipe");
            }
            int count = Math.min(message.length, reply.length);
            System.arraycopy(message, 0, reply, 0, count);
            return count;
        }
        int got = 0;
        while (got < expected) {
            int count = pipe.read(reply, got, expected - got);
            if (count < 0) {
                throw new IOException("the server closed the pipe");
            }
            got += count;
        }
        return got;
    }

    static String mode(PipeMode mode) {
        return mode.name().toLowerCase(Locale.ROOT);
    }

    /** Bad usage: printed with the usage hint, exit code 2. */
    static final class UsageException extends Exception {
        private static final long serialVersionUID = 1L;

        UsageException(String message) {
            super(message);
        }
    }

    /** The parsed command line. */
    static final class Options {
        String command;
        String name;
        final List<String> texts = new ArrayList<>();
        PipeMode mode = PipeMode.STREAM;
        int bufferSize = 65536;
        int sendSize = NamedPipeServer.DEFAULT_BUFFER_SIZE;
        int receiveSize = NamedPipeServer.DEFAULT_BUFFER_SIZE;
        int timeout;
        long wait = -1;
        long count = -1;
        long bytes = -1;
        int messages = 1000;
        int linger = 1000;
        boolean stdio;
        boolean help;

        static Options parse(String[] args) throws UsageException {
            Options options = new Options();
            List<String> positional = new ArrayList<>();
            Set<String> given = new LinkedHashSet<>();
            for (int i = 0; i < args.length; i++) {
                String arg = args[i];
                if (APPLIES.containsKey(arg) && !given.add(arg)) {
                    // The last one would win unseen: a typo or a leftover should not.
                    throw new UsageException(arg + " given twice");
                }
                switch (arg) {
                    case "-h":
                    case "--help":
                        options.help = true;
                        return options;
                    case "--message":
                        options.mode = PipeMode.MESSAGE;
                        break;
                    case "--stream":
                        options.mode = PipeMode.STREAM;
                        break;
                    case "--stdio":
                        options.stdio = true;
                        break;
                    case "--buffer-size":
                        options.bufferSize = (int) number(args, ++i, arg, 1, Integer.MAX_VALUE);
                        break;
                    case "--send-size":
                        options.sendSize = (int) number(args, ++i, arg, 0, Integer.MAX_VALUE);
                        break;
                    case "--receive-size":
                        options.receiveSize = (int) number(args, ++i, arg, 0, Integer.MAX_VALUE);
                        break;
                    case "--timeout":
                        options.timeout = (int) number(args, ++i, arg, 0, Integer.MAX_VALUE);
                        break;
                    case "--wait":
                        options.wait = number(args, ++i, arg, 0, Long.MAX_VALUE);
                        break;
                    case "--count":
                        options.count = number(args, ++i, arg, 1, Long.MAX_VALUE);
                        break;
                    case "--bytes":
                        options.bytes = number(args, ++i, arg, 0, Long.MAX_VALUE);
                        break;
                    case "--linger":
                        options.linger = (int) number(args, ++i, arg, 0, Integer.MAX_VALUE);
                        break;
                    case "--messages":
                        options.messages = (int) number(args, ++i, arg, 1, Integer.MAX_VALUE);
                        break;
                    default:
                        if (arg.startsWith("--") && arg.length() > 2) {
                            throw new UsageException("unknown option '" + arg + "'");
                        }
                        positional.add(arg);
                }
            }
            if (positional.isEmpty()) {
                throw new UsageException("no command given");
            }
            options.command = positional.remove(0);
            switch (options.command) {
                case "demo":
                    options.expectArguments(positional, 0, 0);
                    break;
                case "serve":
                case "connect":
                case "demo-server":
                case "demo-client":
                    options.expectArguments(positional, 1, 1);
                    break;
                case "send":
                    options.expectArguments(positional, 1, Integer.MAX_VALUE);
                    if (positional.size() == 1 && options.bytes < 0) {
                        throw new UsageException("send: give TEXT arguments or --bytes N");
                    }
                    break;
                default:
                    throw new UsageException("unknown command '" + options.command + "'");
            }
            if (!positional.isEmpty()) {
                options.name = positional.remove(0);
                options.texts.addAll(positional);
            }
            options.refuseConflicts(given);
            return options;
        }

        /** Refuses options that do not apply to the command or contradict each other. */
        private void refuseConflicts(Set<String> given) throws UsageException {
            for (String option : given) {
                List<String> commands = APPLIES.get(option);
                if (!commands.contains(command)) {
                    List<String> shown = new ArrayList<>();
                    for (String c : commands) {
                        if (!c.startsWith("demo-")) {
                            shown.add(c);
                        }
                    }
                    throw new UsageException(
                            command + ": " + option + " does not apply (only to "
                                    + String.join(", ", shown) + ")");
                }
            }
            if (given.contains("--message") && given.contains("--stream")) {
                throw new UsageException("--message and --stream exclude each other: give one");
            }
            if (command.equals("send") && bytes >= 0 && !texts.isEmpty()) {
                throw new UsageException(
                        "send: TEXT and --bytes exclude each other: give one or the other");
            }
            if (command.equals("serve") && given.contains("--linger") && !stdio) {
                throw new UsageException("serve: --linger applies with --stdio only");
            }
        }

        private void expectArguments(List<String> positional, int min, int max)
                throws UsageException {
            if (positional.size() < min) {
                throw new UsageException(command + ": missing pipe NAME");
            }
            if (positional.size() > max) {
                throw new UsageException(
                        command + ": unexpected argument '" + positional.get(max) + "'");
            }
        }

        private static long number(String[] args, int index, String option, long min, long max)
                throws UsageException {
            if (index >= args.length) {
                throw new UsageException(option + " needs a value");
            }
            long value;
            try {
                value = Long.parseLong(args[index]);
            } catch (NumberFormatException e) {
                throw new UsageException(option + ": not a number: '" + args[index] + "'");
            }
            if (value < min || value > max) {
                throw new UsageException(
                        option + ": " + value + " is out of range [" + min + ", " + max + "]");
            }
            return value;
        }
    }

    /** Where the demo's child JVMs find the tool: the jar (or class path) of this JVM. */
    static List<String> javaCommand(String... args) {
        List<String> command = new ArrayList<>();
        command.add(
                System.getProperty("java.home")
                        + java.io.File.separator
                        + "bin"
                        + java.io.File.separator
                        + "java");
        if (Runtime.version().feature() >= 17) {
            // The child runs from the class path, where the jar's manifest does not apply: without
            // native access Java 24 and later warn on loading the library.
            command.add("--enable-native-access=ALL-UNNAMED");
        }
        String library = System.getProperty(NativeLibrary.LIBRARY_PROPERTY);
        if (library != null) {
            command.add("-D" + NativeLibrary.LIBRARY_PROPERTY + "=" + library);
        }
        command.add("-cp");
        command.add(System.getProperty("java.class.path"));
        command.add(PipeTool.class.getName());
        for (String arg : args) {
            command.add(arg);
        }
        return command;
    }

    /**
     * Waits at most {@code seconds} for {@code process}; kills it when the time runs out and
     * fails with an {@link IOException}, which the tool reports as an error line.
     */
    static int waitFor(Process process, long seconds, String what)
            throws IOException, InterruptedException {
        if (!process.waitFor(seconds, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            throw new IOException(what + " did not finish within " + seconds + " s");
        }
        return process.exitValue();
    }

    /** Reads the lines of a child's output, copying each to {@code out}. */
    static BufferedReader lines(InputStream stream) {
        return new BufferedReader(new InputStreamReader(stream, StandardCharsets.UTF_8));
    }
}
