package quenbry.pipes.impl;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

class NativeLibraryTest {
    @Test
    void loadsFromJavaLibraryPathWhenItIsThere() {
        String from = NativeLibrary.loadedFrom();
        assertTrue(
                from.endsWith(System.mapLibraryName("quenbrypipes")),
                "loaded from " + from);
        assertTrue(!from.startsWith("jar:"), "loaded from " + from);
    }

    @Test
    void namesThisPlatform() {
        assertEquals("linux-x86-64", NativeLibrary.platform());
    }
}
