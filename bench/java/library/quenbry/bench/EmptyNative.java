package quenbry.bench;

/** The empty native method that the JNI frame benchmark measures the library's frame against. */
public final class EmptyNative {
    static {
        System.load(System.getProperty("quenbry.bench.native"));
    }

    private EmptyNative() {}

    /** Returns the low 32 bits of its argument and does nothing else; shaped as doGetTimeout. */
    static native int doGetTimeout(long handle);

    /** Calls the empty method {@code calls} times; the same loop as the one around the frame. */
    public static long loop(long handle, int calls) {
        long sum = 0;
        for (int i = 0; i < calls; ++i) {
            sum += doGetTimeout(handle);
        }
        return sum;
    }
}
