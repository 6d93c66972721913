package quenbry.pipes;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.IOException;
import java.nio.channels.ClosedChannelException;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.List;
import java.util.function.UnaryOperator;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.api.Test;

/**
 * Who is at the other end of a pipe, the client's security choices and the server's access, in
 * one process (the peer from another process is in {@link TwoProcessTest}).
 */
class PipeSecurityTest {
    private static final byte[] PING = "ping".getBytes(StandardCharsets.US_ASCII);

    private static void exchange(NamedPipe from, NamedPipe to) throws IOException {
        from.write(PING);
        byte[] got = new byte[PING.length];
        assertEquals(PING.length, to.read(got));
        assertArrayEquals(PING, got);
    }

    @Test
    void bothEndsNameThisProcessAndItsUser() throws Exception {
        String name = TestNames.unique("peer");
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.MESSAGE)) {
            NamedPipe client = NamedPipe.open(name, PipeMode.MESSAGE);
            try (NamedPipe accepted = server.accept()) {
                for (NamedPipe end : List.of(client, accepted)) {
                    PeerProcess peer = end.peer();
                    assertEquals(ProcessHandle.current().pid(), peer.processId());
                    // The JVM reads its user name from the account database itself.
                    assertEquals(System.getProperty("user.name"), peer.user());
                    assertSame(peer, end.peer(), "read once");
                }
            } finally {
                client.close();
            }
            assertThrows(ClosedChannelException.class, client::peer);
        }
    }

    @ParameterizedTest
    @EnumSource(Impersonation.class)
    void everyImpersonationLevelOpensAServerOfTheSameUser(Impersonation level) throws Exception {
        String name = TestNames.unique("level");
        ClientOptions options =
                ClientOptions.defaults().withImpersonation(level).withSameUserServer(true);
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.STREAM)) {
            for (boolean waiting : new boolean[] {false, true}) {
                try (NamedPipe client =
                                waiting
                                        ? NamedPipe.open(
                                                name, PipeMode.STREAM, Duration.ofSeconds(20),
                                                options)
                                        : NamedPipe.open(name, PipeMode.STREAM, options);
                        NamedPipe accepted = server.accept()) {
                    exchange(client, accepted);
                    exchange(accepted, client);
                    assertEquals(ProcessHandle.current().pid(), client.peer().processId());
                }
            }
        }
    }

    @Test
    void messageClientWithOptionsReadsWholeMessages() throws Exception {
        String name = TestNames.unique("options-message");
        try (NamedPipeServer server = NamedPipeServer.create(name, PipeMode.MESSAGE);
                NamedPipe client =
                        NamedPipe.open(name, PipeMode.MESSAGE, ClientOptions.defaults());
                NamedPipe accepted = server.accept()) {
            accepted.write("one".getBytes(StandardCharsets.US_ASCII));
            accepted.write("two".getBytes(StandardCharsets.US_ASCII));
            assertArrayEquals("one".getBytes(StandardCharsets.US_ASCII), client.readMessage());
            assertArrayEquals("two".getBytes(StandardCharsets.US_ASCII), client.readMessage());
        }
    }

    @Test
    void waitingOpenWithOptionsTimesOutWhenNobodyServes() {
        String name = TestNames.unique("options-wait");
        assertThrows(
                java.net.SocketTimeoutException.class,
                () ->
                        NamedPipe.open(
                                name,
                                PipeMode.STREAM,
                                Duration.ofMillis(50),
                                ClientOptions.defaults().withSameUserServer(true)));
    }

    static Stream<Arguments> refusedAccess() {
        String refused =
                "pipes on this system admit the user who made them alone: no other account or "
                        + "security descriptor can be given";
        return Stream.of(
                Arguments.of("a group", (UnaryOperator<PipeAccess>) a -> a.withAccounts("staff"),
                        refused),
                Arguments.of(
                        "a descriptor",
                        (UnaryOperator<PipeAccess>) a -> a.withSecurityDescriptor("D:P(A;;FA;;;WD)"),
                        refused),
                Arguments.of(
                        "a group, remote clients admitted",
                        (UnaryOperator<PipeAccess>)
                                a -> a.withRemoteClients(true).withAccounts("users", "staff"),
                        refused));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("refusedAccess")
    void linuxServersRefuseOtherAccountsWithAClearError(
            String why, UnaryOperator<PipeAccess> choose, String expected) throws Exception {
        String name = TestNames.unique("refused");
        for (PipeMode mode : PipeMode.values()) {
            IOException e =
                    assertThrows(
                            IOException.class,
                            () ->
                                    NamedPipeServer.builder(name, mode)
                                            .access(choose.apply(PipeAccess.defaults()))
                                            .create());
            assertEquals(expected, e.getMessage());
            // Nothing was made: the name is not served.
            assertThrows(IOException.class, () -> NamedPipe.open(name, mode).close());
        }
    }

    @ParameterizedTest
    @EnumSource(PipeMode.class)
    void serversWithTheirOwnAccessServeLocalClients(PipeMode mode) throws Exception {
        for (PipeAccess access :
                List.of(PipeAccess.defaults(), PipeAccess.defaults().withRemoteClients(true))) {
            String name = TestNames.unique("access");
            try (NamedPipeServer server =
                            NamedPipeServer.builder(name, mode).access(access).backlog(2).create();
                    NamedPipe client = NamedPipe.open(name, mode);
                    NamedPipe accepted = server.accept()) {
                exchange(client, accepted);
                assertEquals(ProcessHandle.current().pid(), accepted.peer().processId());
            }
        }
    }

    @Test
    void accessChoicesThatExcludeEachOtherAreRefusedAtOnce() {
        PipeAccess withDescriptor = PipeAccess.defaults().withSecurityDescriptor("D:P");
        PipeAccess withAccount = PipeAccess.defaults().withAccounts("staff");
        assertEquals(
                "a security descriptor and accounts to admit exclude each other",
                assertThrows(IllegalArgumentException.class, () -> withDescriptor.withAccounts("x"))
                        .getMessage());
        assertEquals(
                "a security descriptor and accounts to admit exclude each other",
                assertThrows(
                                IllegalArgumentException.class,
                                () -> withAccount.withSecurityDescriptor("D:P"))
                        .getMessage());
        assertThrows(IllegalArgumentException.class, () -> PipeAccess.defaults().withAccounts(""));
        assertThrows(
                IllegalArgumentException.class,
                () -> PipeAccess.defaults().withAccounts("a\0b"));
        assertThrows(
                IllegalArgumentException.class,
                () -> PipeAccess.defaults().withSecurityDescriptor("D:\0"));
        assertEquals(List.of("staff"), withAccount.accounts());
        assertEquals(PipeAccess.defaults(), withAccount.withAccounts());
    }
}
