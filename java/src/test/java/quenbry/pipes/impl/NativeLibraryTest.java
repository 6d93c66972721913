package quenbry.pipes.impl;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import org.junit.jupiter.api.Test;

class NativeLibraryTest {
    private static final String FILE = System.mapLibraryName("quenbrypipes");

    /** Runs LoadReport in a child JVM with the jar and the test classes; returns its output. */
    private static String childLoad(String... jvmOptions) throws Exception {
        return childRun(jvmOptions, new String[0]);
    }

    /** Runs LoadReport with these options and arguments; returns its output. */
    private static String childRun(String[] jvmOptions, String[] arguments) throws Exception {
        List<String> command = new ArrayList<>();
        command.add(System.getProperty("quenbry.pipes.test.java", "java"));
        // A class-path user grants native access so: without it Java 24 and later warn.
        command.add("--enable-native-access=ALL-UNNAMED");
        command.addAll(Arrays.asList(jvmOptions));
        command.add("-cp");
        command.add(
                System.getProperty("quenbry.pipes.test.jar")
                        + File.pathSeparator
                        + System.getProperty("quenbry.pipes.test.classes"));
        command.add(LoadReport.class.getName());
        command.addAll(Arrays.asList(arguments));
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        byte[] out = process.getInputStream().readAllBytes();
        assertTrue(process.waitFor(60, TimeUnit.SECONDS));
        String text = new String(out, StandardCharsets.UTF_8).trim();
        assertEquals(0, process.exitValue(), text);
        return text;
    }

    @Test
    void picksThePackedCopyByOsNameAndArch() {
        String[][] rows = {
            {"Linux", "amd64", "/quenbry/pipes/native/linux-x86-64/libquenbrypipes.so"},
            {"Windows 11", "amd64", "/quenbry/pipes/native/windows-x86-64/quenbrypipes.dll"},
            {"Windows Server 2022", "x86_64", "/quenbry/pipes/native/windows-x86-64/quenbrypipes.dll"},
            // Not packed: the loader then reports this resource as the one it did not find.
            {"Linux", "aarch64", "/quenbry/pipes/native/linux-aarch64/libquenbrypipes.so"},
        };
        for (String[] row : rows) {
            assertEquals(row[2], NativeLibrary.resource(row[0], row[1]), row[0] + " on " + row[1]);
        }
        assertEquals(
                NativeLibrary.resource(System.getProperty("os.name"), System.getProperty("os.arch")),
                "/quenbry/pipes/native/" + NativeLibrary.platform() + "/" + FILE,
                "for the running virtual machine, the name it gives the library");
    }

    @Test
    void theJarCarriesTheLinuxLibraryAndTheWindowsOneItWasGiven() throws Exception {
        String windowsDll = System.getProperty("quenbry.pipes.test.windowsDll", "");
        try (JarFile jar = new JarFile(System.getProperty("quenbry.pipes.test.jar"))) {
            assertNotNull(jar.getJarEntry("quenbry/pipes/native/linux-x86-64/libquenbrypipes.so"));
            JarEntry windows =
                    jar.getJarEntry("quenbry/pipes/native/windows-x86-64/quenbrypipes.dll");
            if (windowsDll.isEmpty()) {
                assertNull(windows, "the build was given no Windows library");
                return;
            }
            assertNotNull(windows, windowsDll);
            byte[] packed = jar.getInputStream(windows).readAllBytes();
            assertArrayEquals(Files.readAllBytes(Path.of(windowsDll)), packed);
            assertEquals("MZ", new String(packed, 0, 2, StandardCharsets.US_ASCII), "a PE image");
        }
    }

    @Test
    void loadsFromJavaLibraryPathWhenItIsThere() {
        String from = NativeLibrary.loadedFrom();
        assertTrue(from.endsWith(File.separator + FILE), from);
        assertFalse(from.startsWith("jar:"), from);
    }

    @Test
    void extractsThePackedCopyIntoAPrivateDirectoryOtherwise() throws Exception {
        String from = childLoad("-Djava.library.path=" + System.getProperty("java.io.tmpdir"));
        assertTrue(from.startsWith("jar:/quenbry/pipes/native/linux-x86-64/" + FILE), from);
        // The extracted file is deleted right after loading, with its directory.
        String path = from.substring(from.indexOf("extracted to ") + 13, from.length() - 1);
        assertFalse(new File(path).exists(), path);
        assertFalse(new File(path).getParentFile().exists(), path);
    }

    @Test
    void aCopyTheSystemRefusesIsRemovedWithItsDirectory() throws Exception {
        Path directory = Files.createTempDirectory("quenbrypipes");
        Path copy = directory.resolve(FILE);
        Files.write(copy, "not a library".getBytes(StandardCharsets.US_ASCII));
        assertThrows(UnsatisfiedLinkError.class, () -> NativeLibrary.loadAndRemove(copy));
        assertFalse(Files.exists(copy), copy.toString());
        assertFalse(Files.exists(directory), directory.toString());
    }

    @Test
    void theExtractionDirectoryIsNewAndOwnerOnly() throws Exception {
        String resource = "/quenbry/pipes/native/" + NativeLibrary.platform() + "/" + FILE;
        Path first = NativeLibrary.extract(resource, FILE);
        Path second = NativeLibrary.extract(resource, FILE);
        try {
            assertNotEquals(first.getParent(), second.getParent(), "a new directory each time");
            assertEquals(
                    PosixFilePermissions.fromString("rwx------"),
                    Files.getPosixFilePermissions(first.getParent()));
            assertEquals(
                    System.getProperty("user.name"), Files.getOwner(first.getParent()).getName());
            assertTrue(Files.size(first) > 0);
        } finally {
            for (Path file : new Path[] {first, second}) {
                Files.delete(file);
                Files.delete(file.getParent());
            }
        }
        IOException missing =
                assertThrows(
                        IOException.class, () -> NativeLibrary.extract("/no/such/" + FILE, FILE));
        assertEquals("resource not found", missing.getMessage());
    }

    @Test
    void anExplicitFileWinsOverTheSearch() throws Exception {
        File library = new File(NativeLibrary.loadedFrom());
        String from = childLoad("-D" + NativeLibrary.LIBRARY_PROPERTY + "=" + library.getPath());
        assertEquals(library.getAbsolutePath(), from);
    }

    @Test
    void aPlatformWithoutALibraryGetsTheSameClearErrorEveryTime() throws Exception {
        String out =
                childRun(
                        new String[] {"-Dos.arch=riscv99", "-Djava.library.path="},
                        new String[] {"--attempts"});
        String[] lines = out.split("\\R");
        assertEquals(6, lines.length, out);
        String expected =
                UnsatisfiedLinkError.class.getName()
                        + ": quenbry pipes has no native library for linux-riscv99; the jar carries "
                        + (System.getProperty("quenbry.pipes.test.windowsDll", "").isEmpty()
                                ? "linux-x86-64"
                                : "windows-x86-64, linux-x86-64")
                        + ", and no "
                        + FILE
                        + " was found";
        for (String line : lines) {
            assertTrue(line.startsWith(expected), line);
            assertEquals(lines[0], line, "every use reports the same");
        }
    }

    @Test
    void namesThisPlatform() {
        assertEquals("linux-x86-64", NativeLibrary.platform());
    }
}
