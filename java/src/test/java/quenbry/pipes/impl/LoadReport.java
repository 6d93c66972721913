package quenbry.pipes.impl;

/** Run in a child JVM: prints where the native library was loaded from. */
public final class LoadReport {
    private LoadReport() {}

    public static void main(String[] args) {
        System.out.println(NativeLibrary.loadedFrom());
    }
}
