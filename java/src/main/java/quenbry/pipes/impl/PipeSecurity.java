package quenbry.pipes.impl;

import java.io.IOException;

/**
 * Peer of the security natives: client opens and servers made with their security choices, and
 * who is at the other end of a pipe, as the system recorded it when the pipe connected.
 */
public final class PipeSecurity {
    static {
        NativeLibrary.loadFromInitializer();
    }

    private PipeSecurity() {}

    static native long doOpen(
            String name, boolean message, int impersonation, boolean sameUserServer)
            throws IOException;

    static native long doCreateServer(
            String name,
            int pipeMode,
            int sendBufferSize,
            int recvBufferSize,
            int backlog,
            int maxInstances,
            int flags,
            boolean admitRemote,
            String descriptor,
            String[] accounts)
            throws IOException;

    static native long doPeerProcessId(long handle) throws IOException;

    static native String doPeerUser(long handle) throws IOException;

    /**
     * The opener of client ends that tell the server what it may do with the client's identity
     * ({@code impersonation}: 0 anonymous, 1 identification, 2 impersonation, 3 delegation) and
     * that accept, when {@code sameUserServer}, only a server of this process's account.
     */
    public static PipeFactory.Opener opener(int impersonation, boolean sameUserServer) {
        if (impersonation < 0 || impersonation > 3) {
            throw new IllegalArgumentException("impersonation level " + impersonation);
        }
        return (path, message) -> doOpen(path, message, impersonation, sameUserServer);
    }

    /**
     * Creates a server with the settings of {@link ServerFactory#createServer} whose instances
     * admit remote clients when {@code admitRemote}, and carry either {@code descriptor} (a
     * whole security descriptor in SDDL) or the default one with read and write for {@code
     * accounts} besides; null and empty keep the default.
     */
    public static PipeServer createServer(
            String path,
            int pipeMode,
            int sendBufferSize,
            int recvBufferSize,
            int backlog,
            int maxInstances,
            int flags,
            boolean admitRemote,
            String descriptor,
            String[] accounts)
            throws IOException {
        NativeLibrary.load();
        PipeFactory.checkName(path);
        if (descriptor != null && descriptor.indexOf('\0') >= 0) {
            throw new IllegalArgumentException("security descriptor contains NUL");
        }
        for (String account : accounts) {
            if (account.indexOf('\0') >= 0) {
                throw new IllegalArgumentException("account name contains NUL");
            }
        }
        return PipeServer.wrap(
                doCreateServer(
                        path,
                        pipeMode,
                        sendBufferSize,
                        recvBufferSize,
                        backlog,
                        maxInstances,
                        flags,
                        admitRemote,
                        descriptor,
                        accounts));
    }

    /** Throws what any call on a closed {@code pipe} throws, and returns when it is open. */
    public static void checkOpen(Pipe pipe) throws IOException {
        pipe.enter();
        pipe.leave();
    }

    /** The id of the process at the other end of {@code pipe}; 0 when the system did not say. */
    public static long peerProcessId(Pipe pipe) throws IOException {
        long handle = pipe.enter();
        try {
            return doPeerProcessId(handle);
        } finally {
            pipe.leave();
        }
    }

    /** The account of the process at the other end of {@code pipe}; null when unknown. */
    public static String peerUser(Pipe pipe) throws IOException {
        long handle = pipe.enter();
        try {
            return doPeerUser(handle);
        } finally {
            pipe.leave();
        }
    }
}
