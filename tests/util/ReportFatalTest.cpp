/*
 * Runs code that ends in a fatal report inside death-test children, then checks how the child died
 * and exactly what it wrote to standard error. A test fills a RecordShape with one regular
 * expression per expected line. The child either releases an object whose destructor throws or
 * calls ReportFatal directly, and CheckRecord compares the captured text through the matcher built
 * by IsRecord. Tests that expect silence use IsEmptyText instead. Changes to handles, log level,
 * terminate handler or symbolizer hooks are made inside the child's statement, so they don't reach
 * other tests.
 */
#include <gtest/gtest.h>
#include <windows.h>
// The debug-help declarations build on the types of windows.h.
#include <dbghelp.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Platform.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/IEskType.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/impl/EskLiteral.h"
#include "eskfoundation/impl/UTF8Builder.h"
#include "eskfoundation/system/EskSysError.h"
#include "eskfoundation/system/Sys.h"
#include "eskfoundation/util/Format.h"
#include "eskfoundation/util/Log.h"
#include "eskfoundation/util/ReportFatal.h"
#include "eskfoundation/util/SymbolizerHooks.h"
#include "tests/util/ChildOutput.h"

// The class name in a record is the qualified name, so the test's own exception lives in a
// named namespace.
namespace reporttest {

// An exception of the library's family that has no trace.
class TracelessError : public eskfoundation::base::IEskException {
public:
    const eskfoundation::data::IEskString* Message() const override {
        // 13 is the length of the text without its NUL, so the two must change together.
        return eskfoundation::impl::MakeLiteral("no trace here", 13);
    }
    // The null trace is why the record expected for this class stops after the line with class and
    // message.
    const eskfoundation::util::IEskStackTrace* StackTrace() const override { return nullptr; }
    void Log(eskfoundation::util::LogLevel) const override {}
};

}  // namespace reporttest

namespace {

using eskfoundation::IEskType;
using eskfoundation::util::ReportFatal;

#ifdef _WIN32
// abort() ends a Windows process with exit code 3.
bool DiedByAbort(int status) { return status == 3; }
#else
// KilledBySignal builds a predicate object, which is then applied to the raw exit status.
bool DiedByAbort(int status) { return ::testing::KilledBySignal(SIGABRT)(status); }
#endif

// Formats through the library's own "%@" and copies the bytes by length, so the result outlives
// the local builder.
std::string Text(const IEskType* object) {
    eskfoundation::impl::UTF8Builder text;
    eskfoundation::util::AppendFormat(&text, "%@", object);
    return std::string(text.Buffer(), static_cast<size_t>(text.Length()));
}

// Puts a backslash before each regex metacharacter so that a run-time message matches literally:
// "CloseHandle()" becomes "CloseHandle\(\)".
std::string Escaped(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// The log line head of a Fatal record: date, time, " : ", FATAL and a blank.
const std::string kHead = std::string(esktest::kLogHead) + "FATAL ";

// What a record on standard error must look like, line by line. With a trace, the given lines
// end in "Trace: " and frame 1, then frames 2, 3, ... follow, one per line, and the record ends
// in an empty line.
struct RecordShape {
    // Each entry is a regular expression that must match its whole line, so text with
    // metacharacters has to go through Escaped first.
    std::vector<std::string> lines;
    bool trace;
};

// Empty when `text` is exactly one record of `shape`; otherwise what is wrong.
std::string CheckRecord(const std::string& text, const RecordShape& shape) {
    // This check also keeps the splitting loop finite. With a closing CR LF every find below
    // succeeds; without one it would give npos, and npos + 2 wraps round to 1.
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) {
        return "the record does not end in CR LF";
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        std::string line = text.substr(start, end - start);
        // Lines are split at CR LF pairs only, so a lone CR or LF is still inside the line and
        // shows up here.
        if (line.find_first_of("\r\n") != std::string::npos) {
            return "line " + std::to_string(lines.size() + 1) + " holds a bare CR or LF";
        }
        lines.push_back(line);
        start = end + 2;
    }
    size_t i = 0;
    for (; i < shape.lines.size(); ++i) {
        if (i >= lines.size()) {
            return "the record ends after " + std::to_string(lines.size()) + " lines";
        }
        if (!std::regex_match(lines[i], std::regex(shape.lines[i]))) {
            return "line " + std::to_string(i + 1) + " is \"" + lines[i] + "\", expected /" +
                   shape.lines[i] + "/";
        }
    }
    if (shape.trace) {
        // A frame line is 23 characters: the number right-aligned in four columns, a blank, "0X"
        // and 16 hex digits (4 + 1 + 2 + 16). The pattern alone would accept any amount of
        // padding, hence the extra size check.
        const std::regex frame(R"( *(\d+) 0X[0-9A-F]{16})");
        // Frame 1 stands on the "Trace: " line, which is the last of the shape's lines, so
        // counting goes on from 2.
        int number = 2;
        for (; i < lines.size() && !lines[i].empty(); ++i, ++number) {
            std::smatch parts;
            if (!std::regex_match(lines[i], parts, frame) || lines[i].size() != 23 ||
                std::stoi(parts[1]) != number) {
                return "line " + std::to_string(i + 1) + " is \"" + lines[i] +
                       "\", expected frame " + std::to_string(number);
            }
        }
        // Running out of lines means that the loop met no empty line, which a trace needs as its
        // end.
        if (i >= lines.size()) {
            return "a record with a trace ends in an empty line";
        }
        // Steps over the closing empty line. With three shape lines and frames 2 to 5, the frames
        // are at indices 3 to 6 and the empty line at 7, so i becomes 8, the number of lines.
        ++i;
    }
    // Anything left over fails, such as a second record or an empty line after a record without a
    // trace.
    if (i != lines.size()) {
        return "unexpected line " + std::to_string(i + 1) + ": \"" + lines[i] + "\"";
    }
    return "";
}

::testing::Matcher<const std::string&> IsRecord(RecordShape shape) {
    // The shape is captured by value because the matcher is used after this function has returned.
    return esktest::Matches([shape](const std::string& text) { return CheckRecord(text, shape); },
                            "is one fatal record of the expected shape");
}

using esktest::IsEmptyText;

enum class Raise { SysError, Traceless, Standard, Other };

// Throws from its destructor, so the failure arises while Release is destroying the object. The
// noexcept(false) matters: an exception leaving a noexcept destructor goes straight to
// std::terminate, and Release would have no chance to report it.
class RaisingDestructor : public IEskType {
public:
    explicit RaisingDestructor(Raise what) : what_(what) {}
    ~RaisingDestructor() noexcept(false) override {
        switch (what_) {
            // The cases have no break because each is meant to leave by an exception.
            case Raise::SysError:
                eskfoundation::system::RaiseSysError("CloseHandle", ERROR_INVALID_HANDLE);
            case Raise::Traceless:
                throw reporttest::TracelessError();
            case Raise::Standard:
                throw std::runtime_error("standard failure");
            case Raise::Other:
                throw 42;
        }
    }

private:
    Raise what_;
};

// Raises the same error as RaisingDestructor does and reads its message, so the test needs no
// fixed copy of the text behind the error number. An empty result means that nothing was raised,
// and the caller's prefix check then fails.
std::string SysErrorMessage() {
    try {
        eskfoundation::system::RaiseSysError("CloseHandle", ERROR_INVALID_HANDLE);
    } catch (const eskfoundation::system::EskSysError& e) {
        return Text(e.Message());
    }
    return "";
}

class ReportFatalTest : public ::testing::Test {
protected:
    // In this style the child starts the test program afresh and runs the test again up to the
    // death statement, instead of going on from a fork of a process that may have threads. Code in
    // front of EXPECT_EXIT therefore runs in the child too.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ReportFatalTest, DestructorRaisingSysErrorInsideRelease) {
    ESK_SKIP_UNDER_WINE(esktest::wine::kZeroFrameAtStackEnd);
    std::string message = SysErrorMessage();
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test. The 6 is ERROR_INVALID_HANDLE.
    ASSERT_EQ(message.rfind("CloseHandle() failed <6: ", 0), 0u) << message;
    RecordShape shape{{kHead + "Fatal error in eskfoundation::IEskType::Release",
                       "eskfoundation::system::EskSysError: " + Escaped(message),
                       R"(Trace:    1 0X[0-9A-F]{16})"},
                      true};
    EXPECT_EXIT(IEskType::Release(new RaisingDestructor(Raise::SysError)), DiedByAbort,
                IsRecord(shape));
}

// SysError is left out because it brings a trace and has its own test. With trace false, a record
// must end right after the listed lines.
TEST_F(ReportFatalTest, EachKindOfFailureInsideRelease) {
    const struct {
        Raise what;
        RecordShape shape;
        const char* why;
    } rows[] = {
        {Raise::Traceless,
         {{kHead + "Fatal error in eskfoundation::IEskType::Release",
           "reporttest::TracelessError: no trace here"},
          false},
         "a library exception without a trace gives two lines"},
        {Raise::Standard,
         {{kHead + "Fatal error in eskfoundation::IEskType::Release",
           "std::runtime_error - standard failure"},
          false},
         "a standard exception shows its class and what() text"},
        {Raise::Other,
         {{kHead + "Fatal error in eskfoundation::IEskType::Release"}, false},
         "anything else gives the label alone"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EXIT(IEskType::Release(new RaisingDestructor(row.what)), DiedByAbort,
                    IsRecord(row.shape));
    }
}

// The record and the end of the process must come from the releasing thread itself. The join
// matters: destroying a joinable std::thread calls std::terminate, which could end the child
// before the record is written.
TEST_F(ReportFatalTest, ReportFromAnotherThread) {
    RecordShape shape{{kHead + "Fatal error in eskfoundation::IEskType::Release",
                       "std::runtime_error - standard failure"},
                      false};
    EXPECT_EXIT(
        {
            std::thread releaser([] { IEskType::Release(new RaisingDestructor(Raise::Standard)); });
            releaser.join();
        },
        DiedByAbort, IsRecord(shape));
}

TEST_F(ReportFatalTest, TextForm) {
    // With no exception there is no class to name, so the second line starts directly with the " -
    // " separator.
    RecordShape shape{{kHead + "Fatal error in somewhere", " - what went wrong"}, false};
    EXPECT_EXIT(ReportFatal("somewhere", "what went wrong"), DiedByAbort, IsRecord(shape));
}

TEST_F(ReportFatalTest, FullLiteralCache) {
    RecordShape shape{{kHead + "Fatal error in eskfoundation::impl::EskLiteralCache::Add",
                       " - Literal Cache overrun!"},
                      false};
    EXPECT_EXIT(
        {
            // Texts that live as long as the process, as literals must.
            static std::vector<std::string> texts;
            texts.reserve(1000);
            for (int i = 0; i < 1000; ++i) {
                // The reserve above keeps the vector from reallocating. A string stored inline
                // would move with its object, and a c_str() pointer handed out earlier would
                // dangle.
                texts.push_back("distinct literal " + std::to_string(i));
                eskfoundation::impl::MakeLiteral(texts.back().c_str(),
                                                 static_cast<int32_t>(texts.back().size()));
            }
        },
        DiedByAbort, IsRecord(shape));
}

// The threshold holds back even a Fatal record, but it must not keep the process from ending.
TEST_F(ReportFatalTest, ThresholdOffWritesNothingAndStillEnds) {
    EXPECT_EXIT(
        {
            eskfoundation::util::DefaultLog()->SetLevel(eskfoundation::util::LogLevel::Off);
            ReportFatal("somewhere", "unseen");
        },
        DiedByAbort, IsEmptyText());
}

TEST_F(ReportFatalTest, NoStandardErrorWritesNothingAndStillEnds) {
    EXPECT_EXIT(
        {
            SetStdHandle(STD_ERROR_HANDLE, nullptr);
            ReportFatal("somewhere", "unseen");
        },
        DiedByAbort, IsEmptyText());
}

TEST_F(ReportFatalTest, FailedWriteLeavesTheReportAsAnException) {
    RecordShape shape{{kHead + "Fatal error in second", " - written"}, false};
    EXPECT_EXIT(
        {
            HANDLE standardError = GetStdHandle(STD_ERROR_HANDLE);
            // A handle value that names nothing: the write fails with ERROR_INVALID_HANDLE.
            SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(0x7654321));
            bool raised = false;
            try {
                // With the bad handle in place this call is expected to come back by an exception
                // instead of ending the child.
                ReportFatal("first", "lost");
            } catch (const eskfoundation::system::EskSysError& e) {
                // Checks the code and the text, so that a failure of some other call isn't taken
                // for the failed write.
                raised = e.Code() == static_cast<int32_t>(ERROR_INVALID_HANDLE) &&
                         Text(e.Message()).rfind("WriteFile() failed <6: ", 0) == 0;
            }
            SetStdHandle(STD_ERROR_HANDLE, standardError);
            if (!raised) {
                // Exit code 1 isn't an abort on either platform, so DiedByAbort rejects it and the
                // test fails.
                std::_Exit(1);
            }
            // The failed report left nothing behind: the next one is written and ends.
            ReportFatal("second", "written");
        },
        DiedByAbort, IsRecord(shape));
}

// Exit code 7 can only come from the installed handler. As _Exit runs no destructors or atexit
// functions, the record must be out before the handler starts.
TEST_F(ReportFatalTest, InstalledTerminateHandlerRunsAfterTheRecord) {
    RecordShape shape{{kHead + "Fatal error in somewhere", " - handled"}, false};
    EXPECT_EXIT(
        {
            std::set_terminate([] { std::_Exit(7); });
            ReportFatal("somewhere", "handled");
        },
        ::testing::ExitedWithCode(7), IsRecord(shape));
}

// A symbol lookup that itself reports: printing the outer record's trace re-enters the report.
BOOL ReportingLookup(HANDLE, DWORD64, DWORD64*, SYMBOL_INFO*) {
    // There is no return statement, which counts on ReportFatal either ending the process or
    // throwing.
    ReportFatal("nested", "inside the symbolizer");
}

// SysError is the kind that carries a trace, and printing it is what calls the lookup. The empty
// output shows that neither the outer record nor the nested one is written.
TEST_F(ReportFatalTest, ReportReachedWhileReportingEndsAtOnce) {
    EXPECT_EXIT(
        {
            eskfoundation::util::SetSymbolizerHooks(&ReportingLookup, nullptr);
            IEskType::Release(new RaisingDestructor(Raise::SysError));
        },
        DiedByAbort, IsEmptyText());
}

}  // namespace
