package quenbry.pipes.impl;

import java.io.IOException;
import quenbry.bench.EmptyNative;
import quenbry.pipes.NamedPipe;
import quenbry.pipes.NamedPipeServer;
import quenbry.pipes.PipeMode;

/**
 * The cost of one call into the library from Java: {@code Pipe.doGetTimeout}, the cheapest
 * method that runs the whole frame (pool push, handle cast, body, pool pop), against an empty
 * native method of the same signature. It lives in the peer classes' package so that it calls
 * the native method itself, without the public API's own bookkeeping around it; the public
 * API's getter, which adds that bookkeeping, is measured beside it.
 * Output, one line per figure: "R,jni,benchmark,native,time,ns,round,value".
 */
public final class JniFrameBench {
    private JniFrameBench() {}

    public static void main(String[] args) throws Exception {
        int rounds = 5;
        int warmup = 1;
        int calls = 5_000_000;
        for (int i = 0; i + 1 < args.length; i += 2) {
            switch (args[i]) {
                case "--rounds": rounds = Integer.parseInt(args[i + 1]); break;
                case "--warmup": warmup = Integer.parseInt(args[i + 1]); break;
                case "--calls": calls = Integer.parseInt(args[i + 1]); break;
                default:
                    System.err.println("usage: JniFrameBench [--rounds N] [--warmup N] [--calls N]");
                    System.exit(2);
            }
        }
        String name = "\\\\.\\pipe\\eskbench-jni-" + ProcessHandle.current().pid();
        long server = PipeFactory.doCreateStreamServer(name, 4096, 4096);
        long client = PipeFactory.doCreateStreamPipe(name, 0, 0);
        Pipe.doSetTimeout(client, 1500);
        NamedPipeServer apiServer = NamedPipeServer.create(name + "-api", PipeMode.STREAM);
        NamedPipe apiClient = NamedPipe.open(name + "-api", PipeMode.STREAM);
        long sink = 0;
        try {
            for (int r = 0; r < warmup + rounds; ++r) {
                // The three loops run the other way round every other round, so that whatever
                // drifts within a round (frequency, a neighbour's load) favours none of them.
                double frameNs = 0;
                double emptyNs = 0;
                double apiNs = 0;
                for (int step = 0; step < 3; ++step) {
                    int which = r % 2 == 0 ? step : 2 - step;
                    long start = System.nanoTime();
                    if (which == 0) {
                        sink += frame(client, calls);
                        frameNs = (System.nanoTime() - start) / (double) calls;
                    } else if (which == 1) {
                        sink += EmptyNative.loop(client, calls);
                        emptyNs = (System.nanoTime() - start) / (double) calls;
                    } else {
                        sink += api(apiClient, calls);
                        apiNs = (System.nanoTime() - start) / (double) calls;
                    }
                }
                if (r >= warmup) {
                    emit("jni-doGetTimeout", r - warmup, frameNs);
                    emit("jni-empty-native", r - warmup, emptyNs);
                    emit("jni-api-getTimeout", r - warmup, apiNs);
                }
            }
        } finally {
            apiClient.close();
            apiServer.close();
            Pipe.doClose(client);
            PipeBase.release(client);
            PipeServer.doClose(server);
            PipeBase.release(server);
        }
        if (sink == 42) {
            System.err.println("unlikely sum");
        }
    }

    private static long frame(long handle, int calls) {
        long sum = 0;
        for (int i = 0; i < calls; ++i) {
            sum += Pipe.doGetTimeout(handle);
        }
        return sum;
    }

    private static long api(NamedPipe pipe, int calls) throws IOException {
        long sum = 0;
        for (int i = 0; i < calls; ++i) {
            sum += pipe.getTimeout();
        }
        return sum;
    }

    private static void emit(String benchmark, int round, double ns) {
        System.out.printf("R,jni,%s,native,time,ns,%d,%.6g%n", benchmark, round, ns);
    }
}
