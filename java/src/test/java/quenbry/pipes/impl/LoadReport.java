package quenbry.pipes.impl;

import quenbry.pipes.NamedPipe;
import quenbry.pipes.NamedPipeServer;
import quenbry.pipes.PipeMode;

/**
 * Run in a child JVM: prints where the native library was loaded from; with {@code --attempts},
 * makes uses that load it and prints what each of them threw, one line each.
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
            () -> NamedPipeServer.create("qp-load-report", PipeMode.MESSAGE),
            // Once more: a class whose initializer failed would now report NoClassDefFoundError.
            () -> NamedPipeServer.create("qp-load-report", PipeMode.STREAM),
            () -> NamedPipe.open("qp-load-report", PipeMode.STREAM),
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
