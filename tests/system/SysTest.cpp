// The raising wrappers and the system-error functions, through the platform's own calls.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdarg>
#include <functional>
#include <string>
#include <typeinfo>

#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/io/EskDiskFull.h"
#include "eskfoundation/io/EskFileExists.h"
#include "eskfoundation/io/EskFileNotFound.h"
#include "eskfoundation/io/EskTimeOut.h"
#include "eskfoundation/system/EskSysError.h"
#include "eskfoundation/system/Sys.h"

using namespace eskfoundation;
using eskfoundation::base::IEskException;
using eskfoundation::system::EskSysError;

namespace {

class SysTest : public ::testing::Test {
protected:
    // gtest builds a new fixture object per test, so this member pushes a pool before the test
    // body runs and is destroyed only after the body's locals are gone. Strings and exceptions
    // made in a body therefore have a pool in place for their whole use.
    base::AutoReleaseScope pool_{base::AutoReleasePool::Push()};
};

// Copies the characters into a std::string, so the result may outlive the exception. A null
// message turns into a visible marker, because building a std::string from a null pointer is
// undefined.
std::string Text(const IEskException& exception) {
    const data::IEskString* message = exception.Message();
    return message != nullptr ? std::string(message->CString()) : std::string("<null message>");
}

// The platform's text for a code as the wrappers must show it: without trailing CR and LF.
std::string SystemText(DWORD code) {
    WCHAR buffer[512];
    // The returned count leaves out the terminating null. It is 0 when the system has no text for
    // the code and also when the call fails, for example because 512 units are too few.
    DWORD count = FormatMessageW(0x1000, nullptr, code, 0x400, buffer, 512, nullptr);
    if (count == 0) {
        // Must stay the same literal that the wrappers fall back to, since expected messages are
        // built from this result.
        return "N/A";
    }
    // The count is tested first, so a text made only of line breaks stops at 0 instead of reading
    // before the buffer. A text of 13 units ending in CR LF ends with a count of 11.
    while (count > 0 && (buffer[count - 1] == 13 || buffer[count - 1] == 10)) {
        --count;
    }
    std::string text;
    for (DWORD i = 0; i < count; ++i) {
        // Keeps only the low byte of a unit, which is exact for ASCII text.
        text += static_cast<char>(buffer[i]);
    }
    return text;
}

// Widens byte by byte without decoding UTF-8, so it is meant for ASCII such as the digits from
// std::to_string.
std::u16string Utf16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Changes only the pointer's type, so it relies on WCHAR being a 16-bit unit. The result points
// into `text`, which must stay alive and unchanged for as long as the pointer is used.
const WCHAR* Wide(const std::u16string& text) {
    return reinterpret_cast<const WCHAR*>(text.c_str());
}

// Runs `raise`, which must throw, and returns the exception's dynamic type and message.
struct Caught {
    // Stays null when nothing was raised. A type_info object lives until the program ends, so the
    // pointer remains valid after the exception is destroyed.
    const std::type_info* type = nullptr;
    std::string message;
    // This flag, the domain and the code are filled only for an EskSysError. For another
    // IEskException they keep their defaults: false, empty and 0.
    bool isSysError = false;
    std::string domain;
    int32_t code = 0;
};

// Turns a throw into plain data that a test can compare after the exception is gone. ADD_FAILURE
// marks the test as failed but does not leave the function, so a callable that returns normally
// yields a Caught with a null type. Exceptions outside IEskException are not handled here and go
// on to the caller. The EskSysError handler has to stand before the IEskException one: handlers
// are tried in order, and the base class would otherwise take system errors too and lose their
// domain and code.
Caught Catch(const std::function<void()>& raise) {
    Caught caught;
    try {
        raise();
        ADD_FAILURE() << "nothing was raised";
    } catch (const EskSysError& error) {
        // typeid on a reference to a polymorphic object gives the type that was thrown, so a
        // file-not-found error caught here as EskSysError is still reported as EskFileNotFound.
        caught.type = &typeid(error);
        caught.message = Text(error);
        caught.isSysError = true;
        // Assigning a null char pointer to a std::string is undefined, hence the marker.
        caught.domain = error.Domain() != nullptr ? error.Domain() : "<null>";
        caught.code = error.Code();
    } catch (const IEskException& exception) {
        caught.type = &typeid(exception);
        caught.message = Text(exception);
    }
    return caught;
}

// Checks the mapping from code to class by exact type, not by "is a kind of". A code that landed
// in the plain EskSysError instead of its subclass would fail, and so would the reverse.
TEST_F(SysTest, ErrorCodesSelectTheExceptionClass) {
    const struct {
        uint32_t code;
        const std::type_info& expected;
        bool isSysError;
        const char* why;
    } rows[] = {
        {2, typeid(io::EskFileNotFound), true, "ERROR_FILE_NOT_FOUND"},
        {3, typeid(io::EskFileNotFound), true, "ERROR_PATH_NOT_FOUND"},
        {15, typeid(io::EskFileNotFound), true, "ERROR_INVALID_DRIVE"},
        {18, typeid(io::EskFileNotFound), true, "ERROR_NO_MORE_FILES"},
        {53, typeid(io::EskFileNotFound), true, "ERROR_BAD_NETPATH"},
        {67, typeid(io::EskFileNotFound), true, "ERROR_BAD_NET_NAME"},
        {161, typeid(io::EskFileNotFound), true, "ERROR_BAD_PATHNAME"},
        {206, typeid(io::EskFileNotFound), true, "ERROR_FILENAME_EXCED_RANGE"},
        {5, typeid(system::EskAccessDenied), true, "ERROR_ACCESS_DENIED"},
        {80, typeid(io::EskFileExists), true, "ERROR_FILE_EXISTS"},
        {183, typeid(io::EskFileExists), true, "ERROR_ALREADY_EXISTS"},
        {112, typeid(io::EskDiskFull), true, "ERROR_DISK_FULL"},
        {10060, typeid(io::EskTimeOut), false, "WSAETIMEDOUT is a time-out, not a system error"},
        {6, typeid(EskSysError), true, "any other code is a plain system error"},
        {109, typeid(EskSysError), true, "ERROR_BROKEN_PIPE has no group of its own"},
        {4, typeid(EskSysError), true, "a neighbour of the file-not-found codes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Caught caught = Catch([&] { system::RaiseSysError("CloseHandle", row.code); });
        // Stops the test before the next line dereferences a null type.
        ASSERT_NE(caught.type, nullptr);
        EXPECT_EQ(*caught.type, row.expected) << caught.type->name();
        EXPECT_EQ(caught.isSysError, row.isSysError);
        // The message is the same whatever the class: it shows the code.
        EXPECT_EQ(caught.message, "CloseHandle() failed <" + std::to_string(row.code) + ": " +
                                      SystemText(row.code) + ">");
        // The time-out row reaches the second handler of Catch, which leaves the domain empty and
        // the code 0, so there is nothing to compare for it.
        if (row.isSysError) {
            EXPECT_EQ(caught.domain, "Win32");
            EXPECT_EQ(caught.code, static_cast<int32_t>(row.code));
        }
    }
}

// Raises the same error four times and catches it one level further up each time. A handler whose
// class were no longer a base of EskFileNotFound would let the exception escape, which gtest
// reports as a failure.
TEST_F(SysTest, FileNotFoundIsCaughtAsEveryClassAboveIt) {
    const std::u16string path = u"\\\\.\\pipe\\nobody-serves-this";
    const std::string expected =
        "CreateFile('\\\\.\\pipe\\nobody-serves-this') failed <2: " + SystemText(2) + ">";
    try {
        // %S takes a string of 16-bit units, while %s takes a char string. The cast matters
        // because a variadic call does no conversion to the pointer type the formatter reads.
        system::RaiseSysErrorFormat(2, "CreateFile('%S') failed",
                                    reinterpret_cast<const uint16_t*>(path.c_str()));
    } catch (const io::EskFileNotFound& error) {
        EXPECT_EQ(Text(error), expected);
    }
    try {
        system::RaiseSysErrorFormat(2, "CreateFile('%S') failed",
                                    reinterpret_cast<const uint16_t*>(path.c_str()));
    } catch (const EskSysError& error) {
        EXPECT_EQ(error.Code(), 2);
        EXPECT_EQ(Text(error), expected);
    }
    try {
        system::RaiseSysErrorFormat(2, "CreateFile('%S') failed",
                                    reinterpret_cast<const uint16_t*>(path.c_str()));
    } catch (const base::EskException& error) {
        EXPECT_EQ(Text(error), expected);
    }
    try {
        system::RaiseSysErrorFormat(2, "CreateFile('%S') failed",
                                    reinterpret_cast<const uint16_t*>(path.c_str()));
    } catch (const IEskException& error) {
        // Shows that the complete object was thrown: catching it by the topmost class still allows
        // a cast down to the most specific one.
        EXPECT_NE(dynamic_cast<const io::EskFileNotFound*>(&error), nullptr);
        EXPECT_EQ(Text(error), expected);
    }
}

TEST_F(SysTest, TimeOutCodeIsNotASystemError) {
    bool caughtAsSysError = false;
    bool caughtAsTimeOut = false;
    // The inner handler gets the first chance. Only an exception that is no EskSysError passes it
    // and reaches the outer handler, so the two flags tell which way the error went.
    try {
        try {
            system::RaiseSysError("connect", 10060);
        } catch (const EskSysError&) {
            caughtAsSysError = true;
        }
    } catch (const io::EskTimeOut& timeOut) {
        caughtAsTimeOut = true;
        EXPECT_EQ(Text(timeOut), "connect() failed <10060: " + SystemText(10060) + ">");
    }
    // Checked after both blocks, so a call that raised nothing would also be noticed, by the
    // second flag staying false.
    EXPECT_FALSE(caughtAsSysError);
    EXPECT_TRUE(caughtAsTimeOut);
}

TEST_F(SysTest, SystemTextHasNoTrailingLineBreak) {
    const std::string text = SystemText(6);
    // Without a real text the checks below would hold for "N/A" and prove nothing about stripping.
    ASSERT_NE(text, "N/A") << "the platform has a text for ERROR_INVALID_HANDLE";
    ASSERT_FALSE(text.empty());
    Caught caught = Catch([] { system::RaiseSysError("CloseHandle", 6); });
    EXPECT_EQ(caught.message, "CloseHandle() failed <6: " + text + ">");
    // Searches the whole message, so this relies on the text for this code having no line break
    // inside it either.
    EXPECT_EQ(caught.message.find('\r'), std::string::npos);
    EXPECT_EQ(caught.message.find('\n'), std::string::npos);
}

// The test needs codes for which the platform has no text. The second one has its top bit set:
// 0xE0000001 is 3758096385 unsigned, and less 4294967296 that gives the -536870911 in the expected
// message.
TEST_F(SysTest, CodeWithoutSystemTextShowsNA) {
    const struct {
        uint32_t code;
        const char* expected;
        const char* why;
    } rows[] = {
        {99999, "CloseHandle() failed <99999: N/A>", "an unassigned code"},
        {0xE0000001u, "CloseHandle() failed <-536870911: N/A>", "the code prints as signed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Caught caught = Catch([&] { system::RaiseSysError("CloseHandle", row.code); });
        EXPECT_EQ(*caught.type, typeid(EskSysError));
        EXPECT_EQ(caught.message, row.expected);
        EXPECT_EQ(caught.code, static_cast<int32_t>(row.code));
    }
}

TEST_F(SysTest, OnlyTrailingLineBreaksAreStripped) {
    const struct {
        std::u16string text;
        std::u16string expected;
        const char* why;
    } rows[] = {
        {u"Bad handle.\r\n", u"Bad handle.", "CR LF at the end goes"},
        {u"Bad handle. \n", u"Bad handle. ", "the blank and the full stop stay"},
        {u"\r\n", u"", "a text of line breaks only becomes empty"},
        {u"\n\r\n\r", u"", "any mixture of trailing CR and LF goes"},
        {u"a\r\nb", u"a\r\nb", "line breaks inside stay"},
        {u"", u"", "nothing to strip"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Zero-filled and longer than the longest row, which has 13 units, so the text is
        // terminated before the call.
        WCHAR buffer[32] = {};
        for (size_t i = 0; i < row.text.size(); ++i) {
            buffer[i] = static_cast<WCHAR>(row.text[i]);
        }
        DWORD left = system::StripTrailingLineBreaks(buffer, static_cast<DWORD>(row.text.size()));
        // The returned length and the buffer are checked separately. Comparing the buffer reads up
        // to its first null, so the function must also end the text at the new length: for "Bad
        // handle." with CR LF, 13 goes in, 11 comes back, and unit 11 has to be null.
        ASSERT_EQ(left, row.expected.size());
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer)), row.expected);
    }
}

TEST_F(SysTest, SysErrorTextFillsTheBuffer) {
    // The function is given no length, so the array has to be declared with the capacity constant
    // that belongs to it.
    WCHAR buffer[system::kSysTextCapacity];
    system::SysErrorText(99999, buffer);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer)), u"N/A");
    system::SysErrorText(2, buffer);
    std::string text;
    // Reads up to the null, so the text must come back terminated; the units are narrowed as in
    // SystemText to make the two comparable.
    for (const WCHAR* unit = buffer; *unit != 0; ++unit) {
        text += static_cast<char>(*unit);
    }
    EXPECT_EQ(text, SystemText(2));
}

// A va_list can only be started inside a variadic function, so this one exists to call the list
// form. It is marked noreturn because that call leaves by throwing.
[[noreturn]] void RaiseThroughArgumentList(uint32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    system::RaiseSysErrorFormatV(code, format, args);
}

TEST_F(SysTest, FormatFormsFillTheDescription) {
    // The first argument is the error code and only those after the format fill it: "x" and 7 give
    // "Open x #7 failed", to which the code and the system text are added.
    Caught viaList = Catch([] { RaiseThroughArgumentList(5, "Open %s #%d failed", "x", 7); });
    EXPECT_EQ(*viaList.type, typeid(system::EskAccessDenied));
    EXPECT_EQ(viaList.message, "Open x #7 failed <5: " + SystemText(5) + ">");
    Caught variadic = Catch([] { system::RaiseSysErrorFormat(183, "Make '%s' failed", "y"); });
    EXPECT_EQ(*variadic.type, typeid(io::EskFileExists));
    EXPECT_EQ(variadic.message, "Make 'y' failed <183: " + SystemText(183) + ">");
}

TEST_F(SysTest, ThrowSysErrorKeepsTheGivenMessage) {
    const std::u16string units = u"plain words";
    Ref<data::UTF16String> message = data::UTF16String::Create(
        reinterpret_cast<const uint16_t*>(units.data()), static_cast<int64_t>(units.size()));
    // Unlike the Raise functions, this one adds no code or system text to the message; the code
    // still selects the class.
    Caught caught = Catch([&] { system::ThrowSysError(message.Get(), 112); });
    EXPECT_EQ(*caught.type, typeid(io::EskDiskFull));
    EXPECT_EQ(caught.message, "plain words");
    EXPECT_EQ(caught.code, 112);
    // The exception held its own reference and gave it back when it was destroyed.
    EXPECT_EQ(message->RefCount(), 1);
}

TEST_F(SysTest, CopyOfASystemErrorKeepsDomainAndCode) {
    try {
        system::RaiseSysError("SetEvent", 6);
    } catch (const EskSysError& error) {
        EskSysError copy(error);
        EXPECT_STREQ(copy.Domain(), "Win32");
        // Compares the pointers, not the characters: the copy must share the domain string of the
        // original. The line before compares the contents.
        EXPECT_EQ(copy.Domain(), error.Domain());
        EXPECT_EQ(copy.Code(), 6);
        EXPECT_EQ(Text(copy), Text(error));
        EXPECT_EQ(copy.StackTrace(), error.StackTrace());
    }
}

// Not a handle that the tests opened, and neither null nor INVALID_HANDLE_VALUE, which some calls
// treat in a special way.
const HANDLE kMadeUpHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7ABC0123));

TEST_F(SysTest, FailingWrappersNameTheirCall) {
    // Real memory for the calls to use, so that the handle is what makes them fail.
    DWORD scratch = 0;
    char byte = 0;
    HANDLE handles[2] = {kMadeUpHandle, kMadeUpHandle};
    const struct {
        std::function<void()> call;
        std::string expected;
        const char* why;
    } rows[] = {
        {[] { system::SysCloseHandle(kMadeUpHandle); }, "CloseHandle", "CloseHandle"},
        {[&] { system::SysGetNamedPipeInfo(kMadeUpHandle, nullptr, &scratch, nullptr, nullptr); },
         "GetNamedPipeInfo", "GetNamedPipeInfo"},
        {[&] { system::SysSetNamedPipeHandleState(kMadeUpHandle, &scratch, nullptr, nullptr); },
         "SetNamedPipeHandleState", "SetNamedPipeHandleState"},
        {[&] { system::SysReadFile(kMadeUpHandle, &byte, 1, nullptr); }, "ReadFile", "ReadFile"},
        {[&] { system::SysWriteFile(kMadeUpHandle, &byte, 1, nullptr); }, "WriteFile", "WriteFile"},
        {[] { system::SysWaitForSingleObject(kMadeUpHandle, 0); }, "WaitForSingleObject",
         "WaitForSingleObject"},
        {[&] { system::SysWaitForMultipleObjects(2, handles, FALSE, 0); }, "WaitForMultipleObjects",
         "WaitForMultipleObjects"},
        {[] { system::SysSetEvent(kMadeUpHandle); }, "SetEvent", "SetEvent"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Caught caught = Catch(row.call);
        ASSERT_NE(caught.type, nullptr);
        // Code 6 belongs to none of the special groups, so the exact type must be the plain
        // EskSysError.
        EXPECT_EQ(*caught.type, typeid(EskSysError));
        EXPECT_EQ(caught.code, 6);
        EXPECT_EQ(caught.message, row.expected + "() failed <6: " + SystemText(6) + ">");
    }
}

// Here the expected text holds the whole description, since GetStdHandle shows its argument and
// the slot calls show empty parentheses. The row for id 5 must give "GetStdHandle(5) failed <6:
// ...>".
TEST_F(SysTest, FailingStandardHandleAndSlotWrappers) {
    // An index far beyond any slot the system hands out.
    const DWORD kNoSlot = 100000;
    const struct {
        std::function<void()> call;
        int32_t code;
        std::string expected;
        const char* why;
    } rows[] = {
        {[] { system::SysGetStdHandle(5); }, 6, "GetStdHandle(5) failed", "an id that is no id"},
        {[] { system::SysGetStdHandle(static_cast<DWORD>(-13)); }, 6, "GetStdHandle(-13) failed",
         "the id prints as signed, as STD_ERROR_HANDLE is -12"},
        {[&] { system::SysTlsGetValue(kNoSlot); }, 87, "TlsGetValue() failed",
         "a null value with a last error set is a failure"},
        {[&] { system::SysTlsSetValue(kNoSlot, nullptr); }, 87, "TlsSetValue() failed",
         "TlsSetValue"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Caught caught = Catch(row.call);
        ASSERT_NE(caught.type, nullptr);
        EXPECT_EQ(*caught.type, typeid(EskSysError));
        EXPECT_EQ(caught.code, row.code);
        EXPECT_EQ(caught.message, row.expected + " <" + std::to_string(row.code) + ": " +
                                      SystemText(static_cast<DWORD>(row.code)) + ">");
    }
}

TEST_F(SysTest, CreateFileDescribesItsPath) {
    // The string's own address, in decimal digits, goes into the pipe name to make it one that
    // nobody serves. Only the address is taken, so it does not matter that the string is still
    // being initialised.
    const std::u16string path = u"\\\\.\\pipe\\sys-test-nobody-" +
                                Utf16(std::to_string(reinterpret_cast<uintptr_t>(&path)));
    Caught caught = Catch([&] {
        // OPEN_EXISTING keeps the call from creating anything, so an absent pipe is reported as
        // code 2.
        system::SysCreateFile(Wide(path), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    });
    EXPECT_EQ(*caught.type, typeid(io::EskFileNotFound));
    EXPECT_EQ(caught.code, 2);
    EXPECT_EQ(caught.message, "CreateFile('" + std::string(path.begin(), path.end()) +
                                  "') failed <2: " + SystemText(2) + ">");
}

TEST_F(SysTest, CreateNamedPipeDescribesItsName) {
    const std::u16string name = u"not-a-pipe-name";
    Caught caught = Catch([&] {
        system::SysCreateNamedPipe(Wide(name), FILE_FLAG_OVERLAPPED | PIPE_ACCESS_DUPLEX, 0, 255, 0,
                                   0, 0xFFFFFFFF, nullptr);
    });
    EXPECT_EQ(*caught.type, typeid(EskSysError));
    EXPECT_EQ(caught.code, 123);
    // This description carries the W suffix, whereas the one for CreateFile does not; the text is
    // compared exactly.
    EXPECT_EQ(caught.message,
              "CreateNamedPipeW('not-a-pipe-name') failed <123: " + SystemText(123) + ">");
}

TEST_F(SysTest, EventWrappersPassResultsThrough) {
    // Manual reset and not signalled: the first waits must run out, and a signal set later is not
    // used up by a wait.
    HANDLE event = system::SysCreateEvent(TRUE, FALSE, nullptr, nullptr);
    ASSERT_NE(event, nullptr);
    // A wait that runs out is a result, not a failure.
    EXPECT_EQ(system::SysWaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    HANDLE both[2] = {event, event};
    EXPECT_EQ(system::SysWaitForMultipleObjects(2, both, FALSE, 0),
              static_cast<DWORD>(WAIT_TIMEOUT));
    system::SysSetEvent(event);
    EXPECT_EQ(system::SysWaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    // The single wait before this one left the signal in place because the event is manual reset.
    // With FALSE for "wait for all", the result is the lowest signalled index, here 0.
    EXPECT_EQ(system::SysWaitForMultipleObjects(2, both, FALSE, 0),
              static_cast<DWORD>(WAIT_OBJECT_0));
    system::SysCloseHandle(event);
    // The handle is gone now.
    Caught caught = Catch([&] { system::SysCloseHandle(event); });
    EXPECT_EQ(caught.code, 6);
}

// The automatic event is the case that would reveal swapped flags: (FALSE, TRUE) would become a
// manual-reset event that is not signalled, and the first wait would time out. For the manual
// event both flags are TRUE, so a swap would not show.
TEST_F(SysTest, CreateEventPassesItsArgumentsInTheSystemOrder) {
    // Auto reset, signalled: one wait takes the signal, the next one times out.
    HANDLE autoEvent = system::SysCreateEvent(FALSE, TRUE, nullptr, nullptr);
    EXPECT_EQ(system::SysWaitForSingleObject(autoEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(system::SysWaitForSingleObject(autoEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // Manual reset, signalled: it stays signalled.
    HANDLE manualEvent = system::SysCreateEvent(TRUE, TRUE, nullptr, nullptr);
    EXPECT_EQ(system::SysWaitForSingleObject(manualEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(system::SysWaitForSingleObject(manualEvent, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    system::SysCloseHandle(autoEvent);
    system::SysCloseHandle(manualEvent);
}

TEST_F(SysTest, MissingStandardHandleIsNullWithoutRaising) {
    // The standard handle belongs to the whole process, so it is put back before the test ends.
    HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
    ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, nullptr));
    // Starts as something other than null, so the null check below passes only if the wrapper
    // returned null.
    HANDLE none = INVALID_HANDLE_VALUE;
    // An EXPECT and not an ASSERT, so that a raise here still lets the test go on and restore the
    // handle.
    EXPECT_NO_THROW(none = system::SysGetStdHandle(STD_INPUT_HANDLE));
    EXPECT_EQ(none, nullptr);
    ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, saved));
    EXPECT_EQ(system::SysGetStdHandle(STD_INPUT_HANDLE), saved);
}

TEST_F(SysTest, StoredNullIsReadWithoutRaising) {
    const DWORD index = system::SysTlsAlloc();
    system::SysTlsSetValue(index, nullptr);
    // A stale error code from an earlier call must not turn a stored null into a failure.
    SetLastError(5);
    // Points to itself just to be non-null, so the check for null proves that the call assigned
    // the result.
    void* value = &value;
    // TlsGetValue returns null both for a stored null and for a failure, and only the last error
    // tells them apart. A successful call clears it, which is why the 5 set above must not count.
    EXPECT_NO_THROW(value = system::SysTlsGetValue(index));
    EXPECT_EQ(value, nullptr);
    int stored = 0;
    system::SysTlsSetValue(index, &stored);
    EXPECT_EQ(system::SysTlsGetValue(index), &stored);
    // Empties the slot, so that it no longer points to the local `stored` once the test returns.
    system::SysTlsSetValue(index, nullptr);
}

}  // namespace
