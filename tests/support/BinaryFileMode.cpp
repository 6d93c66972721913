// Makes binary the C runtime's default file mode in every test program on Windows. googletest
// reads a death test's captured standard error back with fopen(..., "r"), which in text mode
// turns CR LF into LF; the tests check the bytes that the library wrote.
#include <fcntl.h>
#include <stdlib.h>

namespace {

struct BinaryFileMode {
    BinaryFileMode() {
#if defined(_MSC_VER)
        _set_fmode(_O_BINARY);
#else
        _fmode = _O_BINARY;
#endif
    }
} binaryFileMode;

}  // namespace
