package quenbry.pipes;

import java.util.Objects;

/**
 * The security choices of a client's {@link NamedPipe#open(String, PipeMode, ClientOptions)
 * open}. Immutable: each {@code with} method returns a new object.
 *
 * <p>By default a client lets the server learn who it is and not act as it ({@link
 * Impersonation#IDENTIFICATION}), and accepts a server of any account that the pipe's own
 * security lets it reach.
 */
public final class ClientOptions {
    private static final ClientOptions DEFAULTS =
            new ClientOptions(Impersonation.IDENTIFICATION, false);

    private final Impersonation impersonation;
    private final boolean sameUserServer;

    private ClientOptions(Impersonation impersonation, boolean sameUserServer) {
        this.impersonation = impersonation;
        this.sameUserServer = sameUserServer;
    }

    /**
     * The default choices.
     *
     * @return the defaults
     */
    public static ClientOptions defaults() {
        return DEFAULTS;
    }

    /**
     * These choices with another impersonation level, for the rare client of a service that
     * must act as its user.
     *
     * @param level what the server may do with the client's identity
     * @return the new choices
     */
    public ClientOptions withImpersonation(Impersonation level) {
        return new ClientOptions(Objects.requireNonNull(level, "level"), sameUserServer);
    }

    /**
     * These choices accepting only a server that runs as this process's account, or any server.
     * On Windows, where pipe names are shared by every user of the machine, another user's
     * process may serve a name first; the open then fails with an {@link java.io.IOException}
     * "... the server runs as another user" and the pipe is closed at once. Linux pipes always
     * connect only to servers of the same user.
     *
     * @param sameUser true to refuse servers of other accounts
     * @return the new choices
     */
    public ClientOptions withSameUserServer(boolean sameUser) {
        return new ClientOptions(impersonation, sameUser);
    }

    /**
     * The impersonation level.
     *
     * @return the level
     */
    public Impersonation impersonation() {
        return impersonation;
    }

    /**
     * Whether only a server of this process's account is accepted.
     *
     * @return true when servers of other accounts are refused
     */
    public boolean sameUserServer() {
        return sameUserServer;
    }

    @Override
    public String toString() {
        return "ClientOptions[" + impersonation + (sameUserServer ? ", same-user server" : "")
                + "]";
    }
}
