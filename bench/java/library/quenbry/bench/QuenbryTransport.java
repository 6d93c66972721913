package quenbry.bench;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.time.Duration;
import quenbry.pipes.NamedPipe;
import quenbry.pipes.NamedPipeServer;
import quenbry.pipes.PipeMode;

/**
 * This library's named pipes through its public API, {@link NamedPipeServer} and {@link
 * NamedPipe}, in message mode and in stream mode. Direct buffers go straight to the pipe, byte
 * arrays through the array calls, as a user of the API holds either.
 */
abstract class QuenbryTransport implements Transport {
    private final PipeMode mode;

    QuenbryTransport(PipeMode mode) {
        this.mode = mode;
    }

    /** Message mode: each write of the benchmark is one message, each read takes one. */
    static final class Message extends QuenbryTransport {
        public Message() {
            super(PipeMode.MESSAGE);
        }

        @Override
        public String name() {
            return "quenbry-message";
        }
    }

    /** Byte-stream mode. */
    static final class Stream extends QuenbryTransport {
        public Stream() {
            super(PipeMode.STREAM);
        }

        @Override
        public String name() {
            return "quenbry-stream";
        }
    }

    @Override
    public Listener listen() throws IOException {
        String name = "eskbench-" + name() + "-" + ProcessHandle.current().pid();
        NamedPipeServer server = NamedPipeServer.create(name, mode);
        return new Listener() {
            @Override
            public String address() {
                return name;
            }

            @Override
            public Connection accept(boolean direct) throws IOException {
                return new PipeConnection(server.accept());
            }

            @Override
            public void close() throws IOException {
                server.close();
            }
        };
    }

    @Override
    public Connection connect(String address, boolean direct) throws IOException {
        return new PipeConnection(NamedPipe.open(address, mode));
    }

    @Override
    public Connection connectWaiting(String address, long seconds) throws IOException {
        return new PipeConnection(NamedPipe.open(address, mode, Duration.ofSeconds(seconds)));
    }

    private static final class PipeConnection implements Connection {
        private final NamedPipe pipe;

        PipeConnection(NamedPipe pipe) {
            this.pipe = pipe;
        }

        @Override
        public int read(ByteBuffer direct) throws IOException {
            return pipe.read(direct);
        }

        @Override
        public void write(ByteBuffer direct) throws IOException {
            pipe.write(direct);
        }

        @Override
        public int read(byte[] array, int offset, int length) throws IOException {
            return pipe.read(array, offset, length);
        }

        @Override
        public void write(byte[] array, int offset, int length) throws IOException {
            pipe.write(array, offset, length);
        }

        @Override
        public void close() throws IOException {
            pipe.close();
        }
    }
}
