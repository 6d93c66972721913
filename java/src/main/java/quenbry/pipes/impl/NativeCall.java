package quenbry.pipes.impl;

import java.io.IOException;

/** A native call that may block, as {@link Blocking} runs it. */
@FunctionalInterface
interface NativeCall<T> {
    T call() throws IOException;
}
