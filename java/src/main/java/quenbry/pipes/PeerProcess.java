package quenbry.pipes;

import java.util.Objects;

/**
 * The process at the other end of a {@link NamedPipe}: the client of a pipe a server accepted,
 * the server of a pipe a client opened. Both facts come from what the system recorded when the
 * pipe connected (on Windows the process id the pipe reports and that process's token, on Linux
 * the connection's credentials), never from anything the peer sends.
 */
public final class PeerProcess {
    private final long processId;
    private final String user;

    PeerProcess(long processId, String user) {
        this.processId = processId;
        this.user = user;
    }

    /**
     * The peer's process id.
     *
     * @return the id, or 0 when the system did not tell it
     */
    public long processId() {
        return processId;
    }

    /**
     * The account the peer runs as: {@code DOMAIN\name} on Windows, the user name on Linux (its
     * number when the system has no name for it).
     *
     * @return the account, or null when it could not be read (on Windows: the peer had already
     *     ended, or its token may not be read by this process)
     */
    public String user() {
        return user;
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof PeerProcess)) {
            return false;
        }
        PeerProcess peer = (PeerProcess) other;
        return peer.processId == processId && Objects.equals(peer.user, user);
    }

    @Override
    public int hashCode() {
        return Long.hashCode(processId) * 31 + Objects.hashCode(user);
    }

    @Override
    public String toString() {
        return "PeerProcess[" + processId + ", " + user + "]";
    }
}
