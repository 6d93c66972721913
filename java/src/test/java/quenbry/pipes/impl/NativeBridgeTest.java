package quenbry.pipes.impl;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import quenbry.pipes.NoSuchPipeException;
import quenbry.pipes.PipeBusyException;
import quenbry.pipes.PipeNameInUseException;
import quenbry.pipes.TestNames;

/**
 * The seventeen natives called directly, without the Java guard: the frame's translations, the
 * failure values and the range checks.
 */
class NativeBridgeTest {
    private static final Duration BOUND = Duration.ofSeconds(20);
    private static final String SERVER_TO_PIPE =
            "Cannot cast <eskfoundation::io::WinPipeServer> to <eskfoundation::io::IEskNamedPipe>";

    private final List<Long> handles = new ArrayList<>();
    private String name;
    private long server;
    private long client;
    private long accepted;

    /** A connected message pipe: the client end and the server's end of it. */
    @BeforeEach
    void connect() throws IOException {
        name = TestNames.unique("bridge");
        server = keep(PipeFactory.doCreateMessageServer(name, 65536, 65536));
        client = keep(PipeFactory.doCreateMessagePipe(name));
        accepted = keep(bounded(() -> PipeServer.doAccept(server)));
        // Every blocking call of a test ends within a bound, also on a broken build.
        Pipe.doSetTimeout(client, 20_000);
        Pipe.doSetTimeout(accepted, 20_000);
    }

    @AfterEach
    void releaseAll() {
        for (long handle : handles) {
            PipeBase.release(handle);
        }
    }

    private long keep(long handle) {
        assertNotEquals(0, handle);
        handles.add(handle);
        return handle;
    }

    interface Call<T> {
        T call() throws Throwable;
    }

    private static <T> T bounded(Call<T> call) {
        return assertTimeoutPreemptively(BOUND, call::call);
    }

    private static <T extends Throwable> T fails(Class<T> type, String message, Executable call) {
        T thrown = assertTimeoutPreemptively(BOUND, () -> assertThrows(type, call));
        assertEquals(type, thrown.getClass(), "exact class");
        assertEquals(message, thrown.getMessage());
        return thrown;
    }

    private static byte[] bytes(int size, int seed) {
        byte[] data = new byte[size];
        for (int i = 0; i < size; i++) {
            data[i] = (byte) (i * 7 + seed);
        }
        return data;
    }

    /** The next message on {@code handle}, read into an array of {@code room} bytes. */
    private static byte[] readMessage(long handle, int room) {
        byte[] buffer = new byte[room];
        int count = bounded(() -> Pipe.doReadB(handle, buffer, 0, room));
        assertTrue(count > 0, "count " + count);
        return Arrays.copyOf(buffer, count);
    }

    @Test
    void messagesTravelBothWaysThroughArraysAndDirectBuffers() throws Exception {
        byte[] hello = bytes(100, 1);
        Pipe.doWriteB(client, hello, 0, hello.length);
        assertArrayEquals(hello, readMessage(accepted, 200));

        ByteBuffer out = ByteBuffer.allocateDirect(64);
        out.put(bytes(64, 2));
        assertEquals(30, Pipe.doWrite(accepted, out, 10, 30));
        ByteBuffer in = ByteBuffer.allocateDirect(64);
        assertEquals(30, bounded(() -> Pipe.doRead(client, in, 5, 59)));
        for (int i = 0; i < 30; i++) {
            assertEquals(out.get(10 + i), in.get(5 + i), "byte " + i);
        }
    }

    @Test
    void transfersAroundTheInlineAreaSize() throws Exception {
        for (int size : new int[] {1, 8191, 8192, 8193, 1 << 20}) {
            byte[] data = bytes(size, size);
            // A large message waits for its reader, so it is written from another thread.
            CompletableFuture<Void> writer =
                    CompletableFuture.runAsync(
                            () -> {
                                try {
                                    Pipe.doWriteB(client, data, 0, size);
                                } catch (IOException e) {
                                    throw new RuntimeException(e);
                                }
                            });
            byte[] got = new byte[size + 16];
            int count = bounded(() -> Pipe.doReadB(accepted, got, 16, size));
            assertEquals(size, count, "size " + size);
            assertArrayEquals(data, Arrays.copyOfRange(got, 16, 16 + size), "size " + size);
            writer.get(BOUND.toSeconds(), TimeUnit.SECONDS);
        }
    }

    @Test
    void negativeLengthToDoReadBIsOutOfMemoryAndLeavesThePipeAlone() throws Exception {
        byte[] message = bytes(10, 3);
        Pipe.doWriteB(client, message, 0, message.length);
        byte[] buffer = new byte[16];
        fails(IOException.class, "Out of memory", () -> Pipe.doReadB(accepted, buffer, 0, -1));
        assertArrayEquals(message, readMessage(accepted, 16));
    }

    @Test
    void negativeLengthToDoWriteBIsOutOfMemory() {
        fails(IOException.class, "Out of memory", () -> Pipe.doWriteB(client, new byte[4], 0, -1));
    }

    @Test
    void aReadTimesOutWithSocketTimeoutException() {
        Pipe.doSetTimeout(client, 200);
        fails(
                SocketTimeoutException.class,
                "Pipe operation timed out",
                () -> Pipe.doReadB(client, new byte[8], 0, 8));
        // The timeout closed the pipe: the peer sees end of stream.
        assertEquals(-1, bounded(() -> Pipe.doReadB(accepted, new byte[8], 0, 8)));
    }

    @Test
    void aDirectReadTimesOutWithSocketTimeoutException() {
        Pipe.doSetTimeout(client, 100);
        fails(
                SocketTimeoutException.class,
                "Pipe operation timed out",
                () -> Pipe.doRead(client, ByteBuffer.allocateDirect(8), 0, 8));
    }

    @Test
    void timeoutIsKeptInSecondsAndReadsBackTruncated() {
        int[][] rows = {{1001, 1000}, {250, 250}, {0, 0}, {1, 1}, {123456, 123456}};
        for (int[] row : rows) {
            Pipe.doSetTimeout(client, row[0]);
            assertEquals(row[1], Pipe.doGetTimeout(client), "set " + row[0]);
        }
    }

    @Test
    void negativeTimeoutIsARuntimeExceptionAndKeepsTheOldValue() {
        Pipe.doSetTimeout(client, 250);
        fails(RuntimeException.class, "timeout < 0", () -> Pipe.doSetTimeout(client, -1));
        assertEquals(250, Pipe.doGetTimeout(client));
    }

    @Test
    void aServerHandleGivenToPipeMethodsIsABadCast() {
        fails(IOException.class, SERVER_TO_PIPE, () -> Pipe.doReadB(server, new byte[4], 0, 4));
        fails(IOException.class, SERVER_TO_PIPE, () -> Pipe.doWriteB(server, new byte[4], 0, 4));
        fails(
                IOException.class,
                SERVER_TO_PIPE,
                () -> Pipe.doRead(server, ByteBuffer.allocateDirect(4), 0, 4));
        fails(IOException.class, SERVER_TO_PIPE, () -> Pipe.doFlush(server));
        fails(IOException.class, SERVER_TO_PIPE, () -> Pipe.doClose(server));
        fails(IOException.class, SERVER_TO_PIPE, () -> Pipe.getName(server));
        fails(RuntimeException.class, SERVER_TO_PIPE, () -> Pipe.doGetTimeout(server));
        fails(RuntimeException.class, SERVER_TO_PIPE, () -> Pipe.doSetTimeout(server, 5));
    }

    @Test
    void aPipeHandleGivenToServerMethodsIsABadCast() {
        String message =
                "Cannot cast <eskfoundation::io::WinNamedPipe> to"
                        + " <eskfoundation::io::IEskPipeServer>";
        fails(IOException.class, message, () -> PipeServer.doAccept(client));
        fails(IOException.class, message, () -> PipeServer.doClose(client));
        fails(IOException.class, message, () -> PipeServer.getName(client));
    }

    @Test
    void aZeroHandleIsANativeFailureOfTheMethodsProfile() {
        fails(IOException.class, "handle is 0", () -> Pipe.doReadB(0, new byte[4], 0, 4));
        fails(IOException.class, "handle is 0", () -> Pipe.doClose(0));
        fails(RuntimeException.class, "handle is 0", () -> Pipe.doGetTimeout(0));
        fails(IOException.class, "handle is 0", () -> PipeServer.doAccept(0));
        fails(IOException.class, "handle is 0", () -> PipeServer.getName(0));
    }

    @Test
    void releaseOfZeroDoesNothing() {
        PipeBase.release(0);
        PipeBase.release(0);
    }

    @Test
    void aHeapBufferIsRefusedWithoutReading() throws Exception {
        byte[] message = bytes(12, 4);
        Pipe.doWriteB(client, message, 0, message.length);
        fails(
                IllegalArgumentException.class,
                "Direct ByteBuffer required",
                () -> Pipe.doRead(accepted, ByteBuffer.allocate(64), 0, 64));
        fails(
                IllegalArgumentException.class,
                "Direct ByteBuffer required",
                () -> Pipe.doWrite(accepted, ByteBuffer.allocate(64), 0, 64));
        fails(
                IllegalArgumentException.class,
                "Direct ByteBuffer required",
                () -> Pipe.doRead(accepted, null, 0, 64));
        assertArrayEquals(message, readMessage(accepted, 64));
    }

    @Test
    void directRangesOutsideTheCapacityAreRefusedWithoutTouchingThePipe() throws Exception {
        byte[] message = bytes(8, 5);
        Pipe.doWriteB(client, message, 0, message.length);
        ByteBuffer buffer = ByteBuffer.allocateDirect(16);
        int[][] rows = {{8, 9}, {0, 17}, {-1, 4}, {4, -1}, {16, 1}, {Integer.MAX_VALUE, 2}};
        for (int[] row : rows) {
            String expected =
                    "Range ["
                            + row[0]
                            + ", "
                            + row[0]
                            + " + "
                            + row[1]
                            + ") out of bounds for length 16";
            fails(
                    IndexOutOfBoundsException.class,
                    expected,
                    () -> Pipe.doRead(accepted, buffer, row[0], row[1]));
            fails(
                    IndexOutOfBoundsException.class,
                    expected,
                    () -> Pipe.doWrite(client, buffer, row[0], row[1]));
        }
        // Nothing was read and nothing extra was written.
        assertEquals(8, bounded(() -> Pipe.doRead(accepted, buffer, 8, 8)));
        Pipe.doWriteB(client, message, 0, 3);
        assertEquals(3, readMessage(accepted, 16).length);
    }

    @Test
    void doReadBChecksTheArrayRangeBeforeItReads() throws Exception {
        byte[] message = bytes(6, 6);
        Pipe.doWriteB(client, message, 0, message.length);
        int[][] rows = {{5, 6}, {-1, 2}, {0, 11}, {10, 1}};
        for (int[] row : rows) {
            fails(
                    ArrayIndexOutOfBoundsException.class,
                    "Range ["
                            + row[0]
                            + ", "
                            + row[0]
                            + " + "
                            + row[1]
                            + ") out of bounds for length 10",
                    () -> Pipe.doReadB(accepted, new byte[10], row[0], row[1]));
        }
        fails(NullPointerException.class, "array", () -> Pipe.doReadB(accepted, null, 0, 4));
        // The message was not taken from the pipe.
        assertArrayEquals(message, readMessage(accepted, 10));
    }

    @Test
    void doWriteBOutsideTheArrayWritesNothing() throws Exception {
        byte[] data = bytes(10, 7);
        assertThrows(ArrayIndexOutOfBoundsException.class, () -> Pipe.doWriteB(client, data, 5, 6));
        assertThrows(ArrayIndexOutOfBoundsException.class, () -> Pipe.doWriteB(client, data, -1, 2));
        assertThrows(
                ArrayIndexOutOfBoundsException.class, () -> Pipe.doWriteB(client, data, 0, 9000));
        fails(NullPointerException.class, "array", () -> Pipe.doWriteB(client, null, 0, 4));
        Pipe.doWriteB(client, data, 2, 3);
        assertArrayEquals(Arrays.copyOfRange(data, 2, 5), readMessage(accepted, 64));
    }

    @Test
    void anEmptyMessageReadsAsZeroAndOnlyTheEndOfTheStreamAsMinusOne() throws Exception {
        Pipe.doWriteB(client, new byte[0], 0, 0);
        assertEquals(0, Pipe.doWrite(client, ByteBuffer.allocateDirect(4), 0, 0));
        Pipe.doWriteB(client, bytes(2, 0), 0, 2);
        assertEquals(0, bounded(() -> Pipe.doReadB(accepted, new byte[4], 0, 4)));
        assertEquals(0, bounded(() -> Pipe.doRead(accepted, ByteBuffer.allocateDirect(4), 0, 4)));
        assertEquals(2, bounded(() -> Pipe.doReadB(accepted, new byte[4], 0, 4)));
        Pipe.doClose(client);
        assertEquals(-1, bounded(() -> Pipe.doReadB(accepted, new byte[4], 0, 4)));
        assertEquals(-1, bounded(() -> Pipe.doRead(accepted, ByteBuffer.allocateDirect(4), 0, 4)));
        // A second close does nothing; the handle stays valid until release.
        Pipe.doClose(client);
    }

    @Test
    void aLongerMessageArrivesInPartsEachStoredBeforeMoreDataException() throws Exception {
        byte[] message = bytes(100, 3);
        Pipe.doWriteB(client, message, 0, message.length);
        Pipe.doWriteB(client, message, 0, message.length);
        byte[] array = new byte[100];
        for (int offset = 0; offset < 90; offset += 10) {
            int at = offset;
            MoreDataException more =
                    assertThrows(
                            MoreDataException.class,
                            () -> bounded(() -> Pipe.doReadB(accepted, array, at, 10)));
            assertTrue(more.getMessage().startsWith("ReadFile() failed <234: "), more.getMessage());
        }
        assertEquals(10, bounded(() -> Pipe.doReadB(accepted, array, 90, 10)));
        assertArrayEquals(message, array);

        ByteBuffer direct = ByteBuffer.allocateDirect(100);
        assertThrows(
                MoreDataException.class,
                () -> bounded(() -> Pipe.doRead(accepted, direct, 0, 64)));
        assertEquals(36, bounded(() -> Pipe.doRead(accepted, direct, 64, 36)));
        byte[] got = new byte[100];
        direct.get(got);
        assertArrayEquals(message, got);
    }

    @Test
    void namesComeBackAsGiven() throws Exception {
        assertEquals(name, Pipe.getName(client));
        assertEquals(name, Pipe.getName(accepted));
        assertEquals(name, PipeServer.getName(server));
    }

    @Test
    void acceptOnAClosedServerFails() throws Exception {
        PipeServer.doClose(server);
        fails(IOException.class, "IEskPipeServer already closed", () -> PipeServer.doAccept(server));
        // Connections handed out before stay usable.
        Pipe.doWriteB(client, bytes(3, 8), 0, 3);
        assertEquals(3, readMessage(accepted, 8).length);
    }

    @Test
    void factoryFailuresAreIOExceptionsWithTheNativeMessage() throws Exception {
        fails(IOException.class, "", () -> PipeFactory.doCreateMessagePipe(null));
        fails(IOException.class, "", () -> PipeFactory.doCreateStreamPipe(null, 1, 2));
        fails(IOException.class, "", () -> PipeFactory.doCreateMessageServer(null, 1, 2));
        fails(IOException.class, "", () -> PipeFactory.doCreateStreamServer(null, 1, 2));
        String other = TestNames.unique("sizes");
        fails(
                IOException.class,
                "sendBufferSize < 0",
                () -> PipeFactory.doCreateStreamServer(other, -1, -1));
        fails(
                IOException.class,
                "recvBufferSize < 0",
                () -> PipeFactory.doCreateStreamServer(other, 0, -1));
        // A second message server on a served name is refused by the system: the name is taken.
        PipeNameInUseException second =
                assertThrows(
                        PipeNameInUseException.class,
                        () -> PipeFactory.doCreateMessageServer(name, 1, 1));
        assertTrue(
                second.systemMessage().startsWith("CreateNamedPipeW('" + name + "') failed <5: "),
                second.getMessage());
        assertEquals(5, second.errorCode());
        // Nobody serving the name, and every instance busy, are what a wait can cure.
        String nobody = TestNames.unique("missing");
        NoSuchPipeException missing =
                assertThrows(
                        NoSuchPipeException.class, () -> PipeFactory.doCreateMessagePipe(nobody));
        assertTrue(missing.systemMessage().startsWith("CreateFile('"), missing.getMessage());
        assertTrue(missing.getMessage().contains("') failed <2: "), missing.getMessage());
        assertEquals(nobody, missing.pipeName());
        keep(PipeFactory.doCreateMessagePipe(name));
        PipeBusyException busy =
                assertThrows(
                        PipeBusyException.class, () -> PipeFactory.doCreateStreamPipe(name, 0, 0));
        assertTrue(busy.getMessage().contains("') failed <231: "), busy.getMessage());
        assertEquals(231, busy.errorCode());
        // The system would read a name only up to a NUL, and so open another pipe.
        fails(
                IOException.class,
                "pipe name contains NUL",
                () -> PipeFactory.doCreateMessagePipe(name + "\0tail"));
        fails(
                IOException.class,
                "pipe name contains NUL",
                () -> PipeFactory.doCreateStreamServer(name + "\0tail", 1, 1));
    }

    @Test
    void nativeMessagesKeepEveryCharacterOfTheName() {
        // Beyond U+FFFF, an unpaired surrogate, and a character after them so that a cut-short
        // message shows.
        String[] tails = {"caf\u00e9-\u4e2d", "smile-\uD83D\uDE00", "lone-\uD800x"};
        for (String tail : tails) {
            String missing = TestNames.unique(tail);
            NoSuchPipeException e =
                    assertThrows(
                            NoSuchPipeException.class,
                            () -> PipeFactory.doCreateMessagePipe(missing));
            assertTrue(
                    e.systemMessage().startsWith("CreateFile('" + missing + "') failed <2: "),
                    e.systemMessage());
            assertTrue(e.getMessage().endsWith(">"), e.getMessage());
            assertEquals(missing, e.pipeName());
        }
    }

    @Test
    void streamPipesIgnoreTheirTwoIntegers() throws Exception {
        String stream = TestNames.unique("stream");
        long streamServer = keep(PipeFactory.doCreateStreamServer(stream, 4096, 4096));
        for (int[] ints : new int[][] {{0, 0}, {-5, 7}, {Integer.MIN_VALUE, Integer.MAX_VALUE}}) {
            long end = keep(PipeFactory.doCreateStreamPipe(stream, ints[0], ints[1]));
            long peer = keep(bounded(() -> PipeServer.doAccept(streamServer)));
            Pipe.doWriteB(end, bytes(5, 9), 0, 5);
            Pipe.doWriteB(end, bytes(5, 10), 0, 5);
            byte[] got = new byte[10];
            int total = 0;
            while (total < 10) {
                int offset = total;
                int count = bounded(() -> Pipe.doReadB(peer, got, offset, 10 - offset));
                assertTrue(count > 0);
                total += count;
            }
            byte[] expected = new byte[10];
            System.arraycopy(bytes(5, 9), 0, expected, 0, 5);
            System.arraycopy(bytes(5, 10), 0, expected, 5, 5);
            assertArrayEquals(expected, got, "write boundaries do not survive in a stream");
            assertEquals(stream, Pipe.getName(end));
        }
    }

    @Test
    void releaseDestroysTheObjectSoThePeerSeesTheEnd() {
        handles.remove(Long.valueOf(client));
        PipeBase.release(client);
        assertEquals(-1, bounded(() -> Pipe.doReadB(accepted, new byte[4], 0, 4)));
    }
}
