package quenbry.pipes.impl;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * Loads the native library {@code quenbrypipes} once per class loader, on first use of a peer
 * class.
 *
 * <p>The library is taken, in this order, from the file named by the system property {@value
 * #LIBRARY_PROPERTY}; from a directory of {@code java.library.path}; or from the copy packed in
 * the jar under {@code quenbry/pipes/native/<platform>/}, which is extracted into a new temporary
 * directory that only the current user can read. Thread-safe: concurrent first uses load it once.
 */
public final class NativeLibrary {
    /** System property naming an explicit library file to load instead of searching. */
    public static final String LIBRARY_PROPERTY = "quenbry.pipes.library";

    private static final String NAME = "quenbrypipes";
    // The platforms a jar may carry, each as an os.name and os.arch that name it.
    private static final String[][] PACKABLE = {{"Windows", "amd64"}, {"Linux", "amd64"}};
    private static final Object LOCK = new Object();
    private static String loadedFrom;
    // The first failure to load, which every later attempt reports again.
    private static UnsatisfiedLinkError failure;

    private NativeLibrary() {}

    /**
     * Makes sure the native library is loaded. The first attempt decides: after a failure, every
     * call throws a new error with the same message, and the library is not looked for again.
     *
     * @throws UnsatisfiedLinkError if it cannot be found or loaded; the message names the
     *     platform, the platforms the jar carries, and where the library was looked for
     */
    public static void load() {
        synchronized (LOCK) {
            if (loadedFrom == null && failure == null) {
                try {
                    loadedFrom = locateAndLoad();
                } catch (UnsatisfiedLinkError e) {
                    failure = e;
                }
            }
            if (failure != null) {
                UnsatisfiedLinkError again = new UnsatisfiedLinkError(failure.getMessage());
                again.initCause(failure);
                throw again;
            }
        }
    }

    /**
     * Loads the library from a peer class's initializer, where a failure is kept rather than
     * thrown: a class whose initializer failed could never be used again, and each use would
     * report a NoClassDefFoundError instead of the reason. The entry points call {@link #load()},
     * which reports it.
     */
    static void loadFromInitializer() {
        try {
            load();
        } catch (UnsatisfiedLinkError kept) {
            // Reported by the next call of load().
        }
    }

    /**
     * The platforms whose library this jar carries, for example {@code [linux-x86-64]}.
     *
     * @return the platform folders, in a fixed order
     */
    static List<String> carriedPlatforms() {
        List<String> carried = new ArrayList<>();
        for (String[] platform : PACKABLE) {
            if (NativeLibrary.class.getResource(resource(platform[0], platform[1])) != null) {
                carried.add(platform(platform[0], platform[1]));
            }
        }
        return carried;
    }

    /**
     * Where the library was loaded from: a file path, or {@code "jar:" + resource} for the
     * extracted copy (then followed by the path it was extracted to). Loads it if needed.
     */
    public static String loadedFrom() {
        load();
        synchronized (LOCK) {
            return loadedFrom;
        }
    }

    /** The platform folder of the packed copy, for example {@code linux-x86-64}. */
    public static String platform() {
        return platform(System.getProperty("os.name", ""), System.getProperty("os.arch", ""));
    }

    /** The platform folder for a virtual machine that reports these os.name and os.arch. */
    static String platform(String osName, String osArch) {
        String os = osName.toLowerCase(Locale.ROOT);
        String arch = osArch.toLowerCase(Locale.ROOT);
        String osPart = os.startsWith("windows") ? "windows" : os.startsWith("linux") ? "linux" : os;
        String archPart =
                arch.equals("amd64") || arch.equals("x86_64") || arch.equals("x86-64")
                        ? "x86-64"
                        : arch;
        return osPart + "-" + archPart;
    }

    /**
     * The packed copy for a virtual machine that reports these os.name and os.arch, for example
     * {@code /quenbry/pipes/native/windows-x86-64/quenbrypipes.dll}. The file name is the one
     * that platform gives a library, whatever the platform this runs on.
     */
    static String resource(String osName, String osArch) {
        String os = osName.toLowerCase(Locale.ROOT);
        String fileName =
                os.startsWith("windows")
                        ? NAME + ".dll"
                        : os.startsWith("mac") ? "lib" + NAME + ".dylib" : "lib" + NAME + ".so";
        return "/quenbry/pipes/native/" + platform(osName, osArch) + "/" + fileName;
    }

    private static String locateAndLoad() {
        String explicit = System.getProperty(LIBRARY_PROPERTY);
        if (explicit != null && !explicit.isEmpty()) {
            String path = new File(explicit).getAbsolutePath();
            System.load(path);
            return path;
        }
        String fileName = System.mapLibraryName(NAME);
        String searchPath = System.getProperty("java.library.path", "");
        for (String dir : searchPath.split(File.pathSeparator)) {
            if (dir.isEmpty()) {
                continue;
            }
            File candidate = new File(dir, fileName);
            if (candidate.isFile()) {
                String path = candidate.getAbsolutePath();
                System.load(path);
                return path;
            }
        }
        String resource =
                resource(System.getProperty("os.name", ""), System.getProperty("os.arch", ""));
        try {
            Path extracted = extract(resource, fileName);
            loadAndRemove(extracted);
            return "jar:" + resource + " (extracted to " + extracted + ")";
        } catch (IOException e) {
            UnsatisfiedLinkError error =
                    new UnsatisfiedLinkError(
                            missingMessage(platform(), carriedPlatforms(), fileName, searchPath)
                                    + " (" + resource + ": " + e.getMessage() + ")");
            error.initCause(e);
            throw error;
        }
    }

    /**
     * Loads the extracted copy, then removes it and its directory whether the load worked or not,
     * so that a copy the system refuses is not left behind in the temporary directory.
     *
     * @throws UnsatisfiedLinkError if the system cannot load it
     */
    static void loadAndRemove(Path extracted) {
        try {
            System.load(extracted.toString());
        } finally {
            // A loaded library stays mapped after its file is gone on POSIX systems; where the
            // file is locked while loaded, it is removed when the virtual machine exits.
            if (!extracted.toFile().delete()) {
                extracted.toFile().deleteOnExit();
            }
            if (!extracted.getParent().toFile().delete()) {
                extracted.getParent().toFile().deleteOnExit();
            }
        }
    }

    /** The report of a platform without a library: what runs, what the jar has, where we looked. */
    static String missingMessage(
            String platform, List<String> carried, String fileName, String searchPath) {
        return "quenbry pipes has no native library for "
                + platform
                + "; the jar carries "
                + (carried.isEmpty() ? "none" : String.join(", ", carried))
                + ", and no "
                + fileName
                + " was found through "
                + LIBRARY_PROPERTY
                + " or in java.library.path ["
                + searchPath
                + "]";
    }

    /** Copies the packed library into a new directory that only the current user may use. */
    static Path extract(String resource, String fileName) throws IOException {
        try (InputStream in = NativeLibrary.class.getResourceAsStream(resource)) {
            if (in == null) {
                throw new IOException("resource not found");
            }
            Path dir;
            if (FileSystems.getDefault().supportedFileAttributeViews().contains("posix")) {
                dir =
                        Files.createTempDirectory(
                                NAME,
                                PosixFilePermissions.asFileAttribute(
                                        PosixFilePermissions.fromString("rwx------")));
            } else {
                // Elsewhere the default temporary directory of the user is private already.
                dir = Files.createTempDirectory(NAME);
            }
            Path file = dir.resolve(fileName);
            Files.copy(in, file, StandardCopyOption.REPLACE_EXISTING);
            return file;
        }
    }
}
