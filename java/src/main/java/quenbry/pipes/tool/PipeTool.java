package quenbry.pipes.tool;

import quenbry.pipes.impl.NativeLibrary;

/** Command-line tool for named pipes; the main class of quenbry-pipes.jar. */
public final class PipeTool {
    private PipeTool() {}

    public static void main(String[] args) {
        if (args.length == 1 && args[0].equals("demo")) {
            try {
                System.out.println("native library loaded from " + NativeLibrary.loadedFrom());
                System.out.println("JNI_OnLoad returned a JNI version this JVM accepts");
            } catch (UnsatisfiedLinkError e) {
                System.err.println("quenbry-pipes: error: " + e.getMessage());
                System.exit(1);
            }
            return;
        }
        System.err.println("usage: java -jar quenbry-pipes.jar demo");
        System.exit(2);
    }
}
