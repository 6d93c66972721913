package quenbry.pipes;

/**
 * What a client lets the server of a pipe do with the client's identity, as Windows names the
 * levels. Linux servers never act as their clients: there the level changes nothing.
 */
public enum Impersonation {
    /** The server learns nothing of the client's account. */
    ANONYMOUS,
    /** The server may learn who the client is, not act as the client (the default). */
    IDENTIFICATION,
    /** The server may act as the client on the server's machine. */
    IMPERSONATION,
    /** The server may act as the client on other machines too. */
    DELEGATION
}
