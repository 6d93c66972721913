// Which Win32 the tests run on: the stand-in, Windows, or Wine, whose Win32 departs from Windows'
// documented behaviour in a few places. A test that meets such a place skips itself under Wine by
// name, with the reason and the behaviour that Windows documents; its assertions stay as Windows
// defines them.
#pragma once

namespace esktest {

// True when ntdll exports wine_get_version, as only Wine's does. Always false on the stand-in.
bool RunningUnderWine();

// True on the project's Win32 stand-in.
bool RunningOnStandin();

}  // namespace esktest

namespace esktest::wine {

// The departures met by the suites, each with what Windows documents instead.
inline constexpr char kZeroFrameAtStackEnd[] =
    "RtlCaptureStackBackTrace counts the end of the stack walk as one more frame, of address 0; "
    "Windows returns only the return addresses it found";
inline constexpr char kSecondFirstInstance[] =
    "CreateNamedPipeW lets a second FILE_FLAG_FIRST_PIPE_INSTANCE of a name through; Windows "
    "fails it with ERROR_ACCESS_DENIED (5)";
inline constexpr char kPrefixAloneIsInvalidHandle[] =
    "CreateNamedPipeW of the prefix \\\\.\\pipe\\ alone fails with ERROR_INVALID_HANDLE (6); "
    "Windows gives ERROR_INVALID_NAME (123) for a name it cannot take";
inline constexpr char kWholeReadCountMustBeWritable[] =
    "ReadFile fails with ERROR_NOACCESS (998) unless the whole count is writable memory; "
    "Windows only checks that the range lies in user space and copies the bytes that are there";
inline constexpr char kUnserialisedFileWrites[] =
    "WriteFile calls of several threads on one synchronous file handle are not serialised, so "
    "two records can land at the same file position; Windows serialises the I/O requests on a "
    "file object opened for synchronous I/O";
inline constexpr char kMoreDataSkipsThePort[] =
    "a read that ends inside its call with ERROR_MORE_DATA (234) queues no packet on a handle "
    "set to FILE_SKIP_COMPLETION_PORT_ON_SUCCESS; Windows skips the packet only for a request "
    "that returns success at once";

}  // namespace esktest::wine

// Skips the current test under Wine, naming the departure.
#define ESK_SKIP_UNDER_WINE(reason)                                              \
    do {                                                                         \
        if (::esktest::RunningUnderWine()) GTEST_SKIP() << "Wine: " << (reason); \
    } while (0)
