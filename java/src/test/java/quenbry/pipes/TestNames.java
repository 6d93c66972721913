package quenbry.pipes;

import java.util.concurrent.atomic.AtomicInteger;

/** Pipe names that no other test, run or process uses: pid and a counter. */
public final class TestNames {
    private static final AtomicInteger COUNTER = new AtomicInteger();

    private TestNames() {}

    /** A new full pipe path. */
    public static String unique(String what) {
        return "\\\\.\\pipe\\qp-test-"
                + ProcessHandle.current().pid()
                + "-"
                + COUNTER.incrementAndGet()
                + "-"
                + what;
    }
}
