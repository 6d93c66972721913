package quenbry.bench;

import java.io.IOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * The JDK's Unix-domain {@link SocketChannel}: what a Java program on Linux uses to talk to a
 * local process. Byte arrays go through {@link ByteBuffer#wrap}, as a caller holding arrays would.
 */
final class UnixTransport implements Transport {
    @Override
    public String name() {
        return "jdk-unix-channel";
    }

    @Override
    public Listener listen() throws IOException {
        Path directory = Files.createTempDirectory("eskbench");
        Path path = directory.resolve("bench.sock");
        ServerSocketChannel server = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
        server.bind(UnixDomainSocketAddress.of(path), 128);
        return new Listener() {
            @Override
            public String address() {
                return path.toString();
            }

            @Override
            public Connection accept(boolean direct) throws IOException {
                return new ChannelConnection(server.accept());
            }

            @Override
            public void close() throws IOException {
                server.close();
                Files.deleteIfExists(path);
                Files.deleteIfExists(directory);
            }
        };
    }

    @Override
    public Connection connect(String address, boolean direct) throws IOException {
        return new ChannelConnection(SocketChannel.open(UnixDomainSocketAddress.of(address)));
    }

    /** A blocking socket channel of either family; TCP's direct-buffer rows use it too. */
    static final class ChannelConnection implements Connection {
        private final SocketChannel channel;

        ChannelConnection(SocketChannel channel) {
            this.channel = channel;
        }

        @Override
        public int read(ByteBuffer direct) throws IOException {
            return channel.read(direct);
        }

        @Override
        public void write(ByteBuffer direct) throws IOException {
            while (direct.hasRemaining()) {
                channel.write(direct);
            }
        }

        @Override
        public int read(byte[] array, int offset, int length) throws IOException {
            return channel.read(ByteBuffer.wrap(array, offset, length));
        }

        @Override
        public void write(byte[] array, int offset, int length) throws IOException {
            write(ByteBuffer.wrap(array, offset, length));
        }

        @Override
        public void close() throws IOException {
            channel.close();
        }
    }
}
