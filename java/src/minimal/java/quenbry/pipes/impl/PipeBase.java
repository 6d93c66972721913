package quenbry.pipes.impl;

/** The common peer of the smallest Java layer the native library serves: its native alone. */
public abstract class PipeBase {
    PipeBase() {}

    public static native void release(long handle);
}
