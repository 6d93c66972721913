package quenbry.pipes.impl;

/**
 * Run in a child JVM: prints where the native library was loaded from; with {@code --attempts},
 * makes three uses that load it and prints what each of them threw, one line each.
 */
public final class LoadReport {
    private LoadReport() {}

    /** A use of the library, as a program makes it. */
    private interface Use {
        void run() throws Exception;
    }

    public static void main(String[] args) {
        if (args.length == 0) {
            System.out.println(NativeLibrary.loadedFrom());
            return;
        }
        Use[] uses = {
            () -> PipeFactory.openStreamPipe("\\\\.\\pipe\\qp-load-report"),
            () -> PipeFactory.createStreamServer("\\\\.\\pipe\\qp-load-report", 0, 0),
            NativeLibrary::load,
        };
        for (Use use : uses) {
            try {
                use.run();
                System.out.println("no failure");
            } catch (Throwable e) {
                System.out.println(e.getClass().getName() + ": " + e.getMessage());
            }
        }
    }
}
