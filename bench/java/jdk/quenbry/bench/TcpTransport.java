package quenbry.bench;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;

/**
 * TCP on the loopback interface. Byte arrays go through a plain {@link Socket} and its streams;
 * a {@code Socket} has no way to take a direct buffer, so the direct-buffer rows use a TCP
 * {@link SocketChannel}, which is what a Java program holding direct buffers would pick.
 * Nagle's algorithm is off on both, as any request-response user of TCP sets it.
 */
final class TcpTransport implements Transport {
    @Override
    public String name() {
        return "jdk-tcp-loopback";
    }

    @Override
    public Listener listen() throws IOException {
        InetAddress loopback = InetAddress.getLoopbackAddress();
        ServerSocket arrays = new ServerSocket(0, 128, loopback);
        ServerSocketChannel directs = ServerSocketChannel.open();
        directs.bind(new InetSocketAddress(loopback, 0), 128);
        return new Listener() {
            @Override
            public String address() {
                return arrays.getLocalPort() + ":"
                        + ((InetSocketAddress) directs.socket().getLocalSocketAddress()).getPort();
            }

            @Override
            public Connection accept(boolean direct) throws IOException {
                if (direct) {
                    SocketChannel channel = directs.accept();
                    channel.setOption(StandardSocketOptions.TCP_NODELAY, true);
                    return new UnixTransport.ChannelConnection(channel);
                }
                Socket socket = arrays.accept();
                socket.setTcpNoDelay(true);
                return new SocketConnection(socket);
            }

            @Override
            public void close() throws IOException {
                arrays.close();
                directs.close();
            }
        };
    }

    @Override
    public Connection connect(String address, boolean direct) throws IOException {
        String[] ports = address.split(":");
        InetAddress loopback = InetAddress.getLoopbackAddress();
        if (direct) {
            SocketChannel channel =
                    SocketChannel.open(new InetSocketAddress(loopback, Integer.parseInt(ports[1])));
            channel.setOption(StandardSocketOptions.TCP_NODELAY, true);
            return new UnixTransport.ChannelConnection(channel);
        }
        Socket socket = new Socket(loopback, Integer.parseInt(ports[0]));
        socket.setTcpNoDelay(true);
        return new SocketConnection(socket);
    }

    private static final class SocketConnection implements Connection {
        private final Socket socket;
        private final InputStream in;
        private final OutputStream out;

        SocketConnection(Socket socket) throws IOException {
            this.socket = socket;
            this.in = socket.getInputStream();
            this.out = socket.getOutputStream();
        }

        @Override
        public int read(ByteBuffer direct) {
            throw new UnsupportedOperationException("a Socket takes byte arrays only");
        }

        @Override
        public void write(ByteBuffer direct) {
            throw new UnsupportedOperationException("a Socket takes byte arrays only");
        }

        @Override
        public int read(byte[] array, int offset, int length) throws IOException {
            return in.read(array, offset, length);
        }

        @Override
        public void write(byte[] array, int offset, int length) throws IOException {
            out.write(array, offset, length);
        }

        @Override
        public void close() throws IOException {
            socket.close();
        }
    }
}
