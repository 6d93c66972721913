/*
 * Checks that a StdStream holds the id of a standard handle and looks the handle up again for each
 * read, write or close, so that it follows later changes made with SetStdHandle or freopen. Tests
 * that only swap a handle run in the test process and put it back through StdHandleRestorer. Tests
 * that redirect or close a stream for good run as death tests, whose child process reports by its
 * exit code: 0 for success, 1 for a wrong result, 2 for a failed redirection. TemporaryFile gives
 * parent and child the same path, so the parent can read what the child wrote.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/Ref.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/impl/UTF8Builder.h"
#include "eskfoundation/io/StdStream.h"
#include "eskfoundation/system/EskSysError.h"
#include "eskfoundation/util/Format.h"

namespace {

using eskfoundation::Ref;
using eskfoundation::io::StandardError;
using eskfoundation::io::StdStream;

// Renders the object with %@. The bytes are copied by length, before the builder that holds them
// goes out of scope.
std::string Text(const eskfoundation::IEskType* object) {
    eskfoundation::impl::UTF8Builder text;
    eskfoundation::util::AppendFormat(&text, "%@", object);
    return std::string(text.Buffer(), static_cast<size_t>(text.Length()));
}

// `format` must contain exactly one conversion, and it must take a pointer, as %#p does; nothing
// else is passed.
std::string Format(const char* format, const void* pointer) {
    eskfoundation::impl::UTF8Builder text;
    eskfoundation::util::AppendFormat(&text, format, pointer);
    return std::string(text.Buffer(), static_cast<size_t>(text.Length()));
}

// Binary mode keeps line ends as they are on disk. A file that cannot be opened reads as an empty
// string, which then fails the caller's comparison.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An empty file of this test's own, removed again at the end. The child process of a death
// test runs the test body again, so the name must be the same in both: it lives in the working
// directory, which belongs to this build.
class TemporaryFile {
public:
    // The name "append" gives StdStreamTest.append, for example. Tests that may run at the same
    // time need different names, or they would truncate each other's file.
    explicit TemporaryFile(const char* name)
        : path_(std::filesystem::current_path() / (std::string("StdStreamTest.") + name)) {
        // The unnamed stream creates or empties the file and closes it at once, so no handle of
        // this object is in the way of a later freopen.
        std::ofstream(path_, std::ios::binary | std::ios::trunc);
    }
    // Only the parent gets here: the child leaves through std::_Exit, which runs no destructors,
    // so the file is still there for the parent to read.
    ~TemporaryFile() {
        // The overload with an error code keeps the destructor from throwing when the file cannot
        // be removed.
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Puts a standard handle back when the test ends, however it ends.
class StdHandleRestorer {
public:
    // Must be made before the handle is replaced. It saves the handle's value without duplicating
    // it, so the test must not close the original.
    explicit StdHandleRestorer(DWORD which) : which_(which), saved_(GetStdHandle(which)) {}
    ~StdHandleRestorer() { SetStdHandle(which_, saved_); }
    StdHandleRestorer(const StdHandleRestorer&) = delete;
    StdHandleRestorer& operator=(const StdHandleRestorer&) = delete;

private:
    DWORD which_;
    HANDLE saved_;
};

class StdStreamTest : public ::testing::Test {
protected:
    // In this style the child starts the program afresh and runs the test body up to its
    // EXPECT_EXIT, so everything before that statement happens in both processes.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StdStreamTest, StandardErrorIsOneImmortalStreamOnTheErrorHandle) {
    StdStream* stream = StandardError();
    EXPECT_EQ(StandardError(), stream);
    EXPECT_TRUE(stream->IsImmortal());
    // -12 is the value of STD_ERROR_HANDLE; the -10 used further down is STD_INPUT_HANDLE.
    EXPECT_EQ(stream->Id(), -12);
    EXPECT_EQ(stream->Handle(), GetStdHandle(STD_ERROR_HANDLE));
    // A balanced pair of calls must leave the shared stream alive and still immortal.
    eskfoundation::IEskType::Release(eskfoundation::IEskType::Retain(stream));
    EXPECT_TRUE(stream->IsImmortal());
    // The expected address goes through the same formatter, so this checks the class name and
    // layout of the description, not how %#p prints.
    EXPECT_EQ(Text(stream), Format("<eskfoundation::io::StdStream %#p>", stream));
}

// A null standard handle is a valid answer of the look-up, meaning that the process has none. It
// differs from a failed look-up, which raises as a later test shows.
TEST_F(StdStreamTest, NoStandardHandleGivesZeroBytesWithoutError) {
    StdHandleRestorer restoreError(STD_ERROR_HANDLE);
    StdHandleRestorer restoreInput(STD_INPUT_HANDLE);
    ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, nullptr));
    ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, nullptr));
    char buffer[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(StandardError()->Write(buffer, 4), 0);
    EXPECT_EQ(StandardError()->Handle(), nullptr);
    // With no handle there is nothing to close or flush, and neither call may raise.
    StandardError()->Close();
    StandardError()->Flush();
    Ref<StdStream> input(new StdStream(-10));
    EXPECT_EQ(input->Read(buffer, 4), 0);
}

TEST_F(StdStreamTest, WriteFollowsTheCurrentStandardHandle) {
    TemporaryFile file("replaced");
    // The pattern is matched against the child's standard error and anchored at both ends: only
    // "before|" may arrive there. The 17 bytes written after the switch must go to the file that
    // freopen put behind standard output.
    EXPECT_EXIT(
        {
            if (std::freopen(file.Path().string().c_str(), "wb", stdout) == nullptr) {
                std::_Exit(2);
            }
            StandardError()->Write("before|", 7);
            SetStdHandle(STD_ERROR_HANDLE, GetStdHandle(STD_OUTPUT_HANDLE));
            std::_Exit(StandardError()->Write("to the new handle", 17) == 17 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^before\\|$");
    EXPECT_EQ(ReadFile(file.Path()), "to the new handle");
}

TEST_F(StdStreamTest, WriteToABadHandleRaisesTheWriteFileError) {
    StdHandleRestorer restoreError(STD_ERROR_HANDLE);
    // Not null, so the stream goes on to call WriteFile, which rejects the value with error 6,
    // ERROR_INVALID_HANDLE.
    ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(0x7654321)));
    try {
        StandardError()->Write("x", 1);
        FAIL() << "no exception";
    } catch (const eskfoundation::system::EskSysError& e) {
        EXPECT_EQ(e.Code(), static_cast<int32_t>(ERROR_INVALID_HANDLE));
        // rfind with position 0 tests for a prefix. The system's text after the code varies with
        // the language, so it is left out of the comparison.
        EXPECT_EQ(Text(e.Message()).rfind("WriteFile() failed <6: ", 0), 0u) << Text(e.Message());
    }
}

TEST_F(StdStreamTest, EveryCallLooksTheHandleUpAndAFailedLookUpRaises) {
    // 5 is not the id of a standard handle, yet making the stream succeeds: the id is first put to
    // the test when a call looks the handle up.
    Ref<StdStream> stream(new StdStream(5));
    char buffer[4] = {};
    const struct {
        std::function<void()> call;
        const char* why;
    } rows[] = {
        {[&] { stream->Read(buffer, sizeof buffer); }, "Read"},
        {[&] { stream->Write(buffer, sizeof buffer); }, "Write"},
        {[&] { stream->Close(); }, "Close"},
        {[&] { stream->Handle(); }, "Handle"},
    };
    // All rows share one stream, so an earlier failure must not change what the next call reports.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        try {
            row.call();
            ADD_FAILURE() << "no exception";
        } catch (const eskfoundation::system::EskSysError& e) {
            EXPECT_EQ(e.Code(), static_cast<int32_t>(ERROR_INVALID_HANDLE));
            EXPECT_EQ(Text(e.Message()).rfind("GetStdHandle(5) failed <6: ", 0), 0u)
                << Text(e.Message());
        }
    }
    // Flush is the exception among the calls: it stays silent even with an id whose look-up fails.
    EXPECT_NO_THROW(stream->Flush());
}

// The redirections below replace the process's standard streams for good, so each runs in a
// child process of its own; the child's exit code is the verdict.

TEST_F(StdStreamTest, WritesLandAfterWhatAnotherWriterAppended) {
    TemporaryFile file("append");
    // After "first|" the redirected handle stands at offset 6, while the other writer extends the
    // file to 19 bytes. A write at the old offset would give "first|secondwriter|", so Write has
    // to go to the current end of the file.
    EXPECT_EXIT(
        {
            if (std::freopen(file.Path().string().c_str(), "wb", stderr) == nullptr) {
                std::_Exit(2);
            }
            StandardError()->Write("first|", 6);
            std::FILE* other = std::fopen(file.Path().string().c_str(), "ab");
            std::fputs("other writer|", other);
            std::fclose(other);
            StandardError()->Write("second", 6);
            std::_Exit(ReadFile(file.Path()) == "first|other writer|second" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Checked once more from the parent, after the child has ended and its handles are closed.
    EXPECT_EQ(ReadFile(file.Path()), "first|other writer|second");
}

TEST_F(StdStreamTest, ReadsFromTheStandardInput) {
    TemporaryFile file("input");
    // Runs in the child as well, where the constructor has just emptied the file again; it is
    // filled and closed before stdin is redirected to it.
    std::ofstream(file.Path(), std::ios::binary) << "input bytes";
    // The first read gets all 11 bytes although 64 were asked for. The second asks for the
    // remaining 53 and must return 0 at the end of the file instead of raising.
    EXPECT_EXIT(
        {
            if (std::freopen(file.Path().string().c_str(), "rb", stdin) == nullptr) {
                std::_Exit(2);
            }
            Ref<StdStream> input(new StdStream(-10));
            char buffer[64];
            int32_t got = input->Read(buffer, sizeof buffer);
            int32_t more = input->Read(buffer + got, sizeof buffer - static_cast<size_t>(got));
            std::_Exit(std::string(buffer, static_cast<size_t>(got)) == "input bytes" && more == 0
                           ? 0
                           : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(StdStreamTest, CloseClosesTheCurrentHandleAndLaterWritesFail) {
    // Needs a child because StdHandleRestorer can only put a handle's value back, not reopen a
    // closed handle.
    EXPECT_EXIT(
        {
            StandardError()->Close();
            try {
                // Must raise; if it returns, control falls through to the exit with 1.
                StandardError()->Write("x", 1);
            } catch (const eskfoundation::system::EskSysError& e) {
                std::_Exit(e.Code() == static_cast<int32_t>(ERROR_INVALID_HANDLE) ? 0 : 1);
            }
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
