package quenbry.pipes;

import java.util.Arrays;
import java.util.List;
import java.util.Objects;

/**
 * Who may open a server's pipe, and from where. Immutable: each {@code with} method returns a
 * new object.
 *
 * <p>By default a Windows server's pipe carries a security descriptor of its own that grants it
 * to the account the server runs as, to the system account and to administrators, and to nobody
 * else; clients of other machines are refused. A Linux pipe admits processes of the user who
 * made it alone, whatever is chosen here.
 */
public final class PipeAccess {
    private static final PipeAccess DEFAULTS = new PipeAccess(false, null, List.of());

    private final boolean remoteClients;
    private final String securityDescriptor;
    private final List<String> accounts;

    private PipeAccess(boolean remoteClients, String securityDescriptor, List<String> accounts) {
        this.remoteClients = remoteClients;
        this.securityDescriptor = securityDescriptor;
        this.accounts = accounts;
    }

    /**
     * The default access.
     *
     * @return the defaults
     */
    public static PipeAccess defaults() {
        return DEFAULTS;
    }

    /**
     * This access with clients of other machines admitted (Windows), or refused.
     *
     * @param admit true to admit remote clients
     * @return the new access
     */
    public PipeAccess withRemoteClients(boolean admit) {
        return new PipeAccess(admit, securityDescriptor, accounts);
    }

    /**
     * This access with further users or groups, by account name ({@code DOMAIN\name}, or a
     * local name), admitted to read and write the pipe beside the default ones, though not to
     * make instances of its name. An account the system does not know makes the server's
     * creation fail. Linux servers refuse any account: their pipes live where only their user
     * can reach, and opening that to a group would let the group pose as any of the user's
     * servers.
     *
     * @param names the accounts; none to admit nobody further
     * @return the new access
     * @throws IllegalArgumentException if a security descriptor was chosen, or a name is empty
     *     or holds NUL
     */
    public PipeAccess withAccounts(String... names) {
        List<String> list = List.copyOf(Arrays.asList(names));
        for (String name : list) {
            if (name.isEmpty() || name.indexOf('\0') >= 0) {
                throw new IllegalArgumentException("account name is empty or holds NUL");
            }
        }
        if (securityDescriptor != null && !list.isEmpty()) {
            throw new IllegalArgumentException(
                    "a security descriptor and accounts to admit exclude each other");
        }
        return new PipeAccess(remoteClients, securityDescriptor, list);
    }

    /**
     * This access with a whole security descriptor in SDDL (Windows), given to the pipe as it
     * is in place of the default one, or null for the default. The descriptor decides alone:
     * one that grants {@code GENERIC_WRITE} or {@code FILE_APPEND_DATA} lets its holders make
     * instances of the name and so pose as the server. Linux servers refuse any descriptor.
     *
     * @param sddl the descriptor, for example {@code D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)}
     * @return the new access
     * @throws IllegalArgumentException if accounts were chosen, or the text holds NUL
     */
    public PipeAccess withSecurityDescriptor(String sddl) {
        if (sddl != null && sddl.indexOf('\0') >= 0) {
            throw new IllegalArgumentException("security descriptor holds NUL");
        }
        if (sddl != null && !accounts.isEmpty()) {
            throw new IllegalArgumentException(
                    "a security descriptor and accounts to admit exclude each other");
        }
        return new PipeAccess(remoteClients, sddl, accounts);
    }

    /**
     * Whether clients of other machines are admitted.
     *
     * @return true when they are
     */
    public boolean remoteClients() {
        return remoteClients;
    }

    /**
     * The whole security descriptor chosen.
     *
     * @return the SDDL text, or null for the default
     */
    public String securityDescriptor() {
        return securityDescriptor;
    }

    /**
     * The further accounts admitted.
     *
     * @return the account names, unmodifiable
     */
    public List<String> accounts() {
        return accounts;
    }

    @Override
    public boolean equals(Object other) {
        if (!(other instanceof PipeAccess)) {
            return false;
        }
        PipeAccess access = (PipeAccess) other;
        return access.remoteClients == remoteClients
                && Objects.equals(access.securityDescriptor, securityDescriptor)
                && access.accounts.equals(accounts);
    }

    @Override
    public int hashCode() {
        return Objects.hash(remoteClients, securityDescriptor, accounts);
    }

    @Override
    public String toString() {
        return "PipeAccess[remote " + remoteClients
                + (securityDescriptor != null ? ", " + securityDescriptor : "")
                + (accounts.isEmpty() ? "" : ", accounts " + accounts) + "]";
    }
}
