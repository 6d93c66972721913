/*
 * Checks log records twice over: first as the bytes a log object hands to an in-memory channel,
 * then as what a process leaves on standard error. The in-memory tests format through a variadic
 * helper into LogV, after which the recorded writes are matched against a regular expression
 * starting with the shared head pattern. The standard error tests log inside an exit-test child
 * and leave with _Exit, so the parent judges both the exit code and the captured text. Object
 * descriptions are compared as plain strings, built by the same formatter the log's callers use.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Platform.h"
#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/Ref.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/impl/UTF8Builder.h"
#include "eskfoundation/io/IEskChannel.h"
#include "eskfoundation/io/StdStream.h"
#include "eskfoundation/util/BackTrace.h"
#include "eskfoundation/util/Format.h"
#include "eskfoundation/util/Log.h"
#include "tests/util/ChildOutput.h"

namespace {

using eskfoundation::IEskType;
using eskfoundation::Ref;
using eskfoundation::util::DefaultLog;
using eskfoundation::util::LogLevel;
using eskfoundation::util::StdStreamLog;

// A channel that keeps every Write apart, so that a test sees how a record reached it.
class RecordingChannel : public eskfoundation::io::IEskChannel {
public:
    int32_t Read(void*, uint64_t) override { return 0; }
    // Each call becomes one element of writes, so a record split over two calls would show up as
    // two elements. When failWrites is set the exception leaves before anything is stored, and the
    // list stays as it was.
    int32_t Write(const void* buffer, uint64_t count) override {
        if (failWrites) {
            eskfoundation::base::RaiseIllegalState("write refused");
        }
        writes.emplace_back(static_cast<const char*>(buffer), static_cast<size_t>(count));
        return static_cast<int32_t>(count);
    }
    void Flush() override { ++flushes; }
    void Close() override {}
    void* Handle() const override { return nullptr; }

    std::vector<std::string> writes;
    int flushes = 0;
    bool failWrites = false;
};

// LogV takes a va_list, so this turns a variadic call into one. The catch block exists because
// LogV may throw, on a bad format or a failing channel: va_end must run on that path too, and the
// exception then continues unchanged to the test.
void Log(eskfoundation::util::IEskLog* log, LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        log->LogV(level, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

// The %@ conversion asks the object for its description. The result is built from pointer and
// length, so it does not depend on a terminating zero in the builder's buffer.
std::string Text(const IEskType* object) {
    eskfoundation::impl::UTF8Builder text;
    eskfoundation::util::AppendFormat(&text, "%@", object);
    return std::string(text.Buffer(), static_cast<size_t>(text.Length()));
}

// The format must consume exactly one pointer argument. It lets a test build the expected address
// text with the same formatter that Describe output goes through.
std::string Format(const char* format, const void* pointer) {
    eskfoundation::impl::UTF8Builder text;
    eskfoundation::util::AppendFormat(&text, format, pointer);
    return std::string(text.Buffer(), static_cast<size_t>(text.Length()));
}

// Lets the tables use plain integers, including values such as 7, -2 or 42 that have no level
// name.
LogLevel AnyLevel(int value) { return static_cast<LogLevel>(value); }

// Date and time of the head, then the level name in five columns and one blank.
const char* const kHead = esktest::kLogHead;

// Every test gets a fresh channel and log, so thresholds and recorded writes do not carry over.
// The channel must stay declared before the log, because members are initialised in declaration
// order and the log's initialiser reads channel.Get().
class LogTest : public ::testing::Test {
protected:
    LogTest() : channel(new RecordingChannel), log(new StdStreamLog(channel.Get())) {}

    Ref<RecordingChannel> channel;
    Ref<StdStreamLog> log;
};

TEST(LogLevelTest, Names) {
    const struct {
        int level;
        const char* name;
    } rows[] = {{-1, "OFF"},  {0, "FATAL"}, {1, "ERROR"}, {2, "WARN"}, {3, "INFO"},
                {4, "DEBUG"}, {5, "TRACE"}, {6, "ALL"},   {7, ""},     {-2, ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.level);
        EXPECT_STREQ(eskfoundation::util::LevelName(AnyLevel(row.level)), row.name);
    }
}

TEST_F(LogTest, WritesOneHeadedLinePerRecord) {
    const struct {
        int level;
        const char* label;
    } rows[] = {{0, "FATAL "}, {1, "ERROR "}, {2, "WARN  "}, {3, "INFO  "}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The channel is shared by all rows, so both the list and the counter are reset to make
        // the expected value 1 hold for each row.
        channel->writes.clear();
        channel->flushes = 0;
        Log(log.Get(), AnyLevel(row.level), "value %d of %s", 7, "seven");
        ASSERT_EQ(channel->writes.size(), 1u);
        // The head is itself a regular expression, so whatever is appended is read as one too.
        // regex_match must cover the whole string, which means extra bytes before or after the
        // record fail the test.
        EXPECT_TRUE(std::regex_match(channel->writes[0], std::regex(std::string(kHead) + row.label +
                                                                    "value 7 of seven\r\n")))
            << channel->writes[0];
        EXPECT_EQ(channel->flushes, 1);
    }
}

TEST_F(LogTest, HeadShowsTheLocalTimeOfTheRecord) {
    std::time_t before = std::time(nullptr);
    Log(log.Get(), LogLevel::Info, "now");
    std::time_t after = std::time(nullptr);
    ASSERT_EQ(channel->writes.size(), 1u);
    std::tm fields = {};
    ASSERT_EQ(std::sscanf(channel->writes[0].c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &fields.tm_year,
                          &fields.tm_mon, &fields.tm_mday, &fields.tm_hour, &fields.tm_min,
                          &fields.tm_sec),
              6);
    // The text holds calendar values while tm counts years from 1900 and months from 0: 2024-03
    // becomes 124 and 2. A tm_isdst of -1 makes mktime work out daylight saving itself; leaving it
    // at 0 would shift summer times by an hour in zones that observe it.
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    fields.tm_isdst = -1;
    std::time_t logged = std::mktime(&fields);
    // One second of slack on either side allows for the record's clock and std::time rounding
    // differently around a second boundary.
    EXPECT_GE(logged, before - 1);
    EXPECT_LE(logged, after + 1);
}

TEST_F(LogTest, ThresholdDecidesWhatIsWritten) {
    const int thresholds[] = {-1, 0, 3, 6};
    for (int threshold : thresholds) {
        log->SetLevel(AnyLevel(threshold));
        EXPECT_EQ(log->GetLevel(), AnyLevel(threshold));
        for (int level = -1; level <= 6; ++level) {
            SCOPED_TRACE(::testing::Message() << "threshold " << threshold << " level " << level);
            channel->writes.clear();
            Log(log.Get(), AnyLevel(level), "x");
            // A record passes when its level is not above the threshold, so larger numbers are
            // more verbose. With threshold 0, levels -1 and 0 are written and 1 to 6 are dropped;
            // with threshold -1, a record at level -1 itself still gets through.
            EXPECT_EQ(channel->writes.size(), level <= threshold ? 1u : 0u);
        }
    }
}

TEST_F(LogTest, NewLogHasThresholdInfo) {
    EXPECT_EQ(log->GetLevel(), LogLevel::Info);
    Log(log.Get(), LogLevel::Debug, "not written");
    EXPECT_TRUE(channel->writes.empty());
}

TEST_F(LogTest, LevelNamesFillFiveColumns) {
    // The default threshold of 3 would drop both rows, so it is raised above 42.
    log->SetLevel(AnyLevel(100));
    const struct {
        int level;
        const char* head;
        const char* why;
    } rows[] = {
        {6, "ALL   x\r\n", "two blanks fill the column, one separates"},
        {42, "      x\r\n", "a level outside the table has an empty name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        channel->writes.clear();
        Log(log.Get(), AnyLevel(row.level), "x");
        ASSERT_EQ(channel->writes.size(), 1u);
        EXPECT_TRUE(std::regex_match(channel->writes[0], std::regex(std::string(kHead) + row.head)))
            << channel->writes[0];
    }
}

TEST_F(LogTest, LineFeedsBecomeCrLfAndContinuationLinesHaveNoHead) {
    // The message's own final line feed is kept and the record's terminator is added after it,
    // hence the two CR LF pairs at the end of the expected text.
    Log(log.Get(), LogLevel::Error, "first\nsecond\n");
    ASSERT_EQ(channel->writes.size(), 1u);
    EXPECT_TRUE(std::regex_match(channel->writes[0],
                                 std::regex(std::string(kHead) + "ERROR first\r\nsecond\r\n\r\n")))
        << channel->writes[0];
}

TEST_F(LogTest, LongRecordIsWrittenWholeInOneWrite) {
    std::string message(3000, 'x');
    // The bar after the 3000 characters proves that the end of the message arrived and was not cut
    // off; it is escaped in the pattern because it means alternation there.
    Log(log.Get(), LogLevel::Warn, "%s|", message.c_str());
    ASSERT_EQ(channel->writes.size(), 1u);
    EXPECT_TRUE(std::regex_match(channel->writes[0],
                                 std::regex(std::string(kHead) + "WARN  x{3000}\\|\r\n")));
}

TEST_F(LogTest, UTF16TextIsWrittenAsUTF8) {
    // The two characters cover different encoded lengths: U+00E9 becomes the two bytes C3 A9 and
    // U+20AC the three bytes E2 82 AC.
    const char16_t text[] = u"caf\u00e9 \u20ac";
    Log(log.Get(), LogLevel::Info, "%S", text);
    ASSERT_EQ(channel->writes.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        channel->writes[0], std::regex(std::string(kHead) + "INFO  caf\xC3\xA9 \xE2\x82\xAC\r\n")))
        << channel->writes[0];
}

TEST_F(LogTest, BadFormatWritesNothingAndPropagates) {
    try {
        Log(log.Get(), LogLevel::Error, "before %y after");
        FAIL() << "no exception";
    } catch (const eskfoundation::base::EskIllegalArgument& e) {
        EXPECT_EQ(Text(e.Message()), "Invalid format spec");
    }
    // The text before the bad specifier is valid, so an empty list shows that nothing is sent to
    // the channel until formatting has succeeded.
    EXPECT_TRUE(channel->writes.empty());
}

TEST_F(LogTest, StreamFailurePropagates) {
    channel->failWrites = true;
    try {
        Log(log.Get(), LogLevel::Error, "lost");
        FAIL() << "no exception";
    } catch (const eskfoundation::base::EskIllegalState& e) {
        EXPECT_EQ(Text(e.Message()), "write refused");
    }
}

// An object whose description the log must show, and which counts how often it was asked.
class Described : public IEskType {
public:
    void Describe(eskfoundation::data::IEskStringAppender* appender) const override {
        ++describes;
        appender->AppendASCII("described", 9);
    }
    // Mutable because Describe is const yet has to count its calls.
    mutable int describes = 0;
};

TEST_F(LogTest, LogObjectWritesTheDescription) {
    Ref<Described> object(new Described);
    log->LogObject(LogLevel::Error, object.Get());
    log->LogObject(LogLevel::Error, nullptr);
    // Debug is 4 and the threshold is still 3, so this call is filtered. That leaves two writes,
    // and a describe count of 1 from the first call alone.
    log->LogObject(LogLevel::Debug, object.Get());
    ASSERT_EQ(channel->writes.size(), 2u);
    EXPECT_TRUE(std::regex_match(channel->writes[0],
                                 std::regex(std::string(kHead) + "ERROR described\r\n")));
    EXPECT_TRUE(std::regex_match(channel->writes[1],
                                 std::regex(std::string(kHead) + "ERROR \\(null\\)\r\n")));
    EXPECT_EQ(object->describes, 1) << "a filtered record describes nothing";
}

TEST_F(LogTest, DescribeShowsTheThreshold) {
    const struct {
        int level;
        const char* shown;
    } rows[] = {{3, "INFO"}, {-1, "OFF"}, {6, "ALL"}, {9, ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.level);
        log->SetLevel(AnyLevel(row.level));
        EXPECT_EQ(Text(log.Get()),
                  Format("<eskfoundation::util::StdStreamLog %#p> { level = ", log.Get()) +
                      row.shown + " }");
    }
}

TEST_F(LogTest, LogRetainsItsChannel) {
    // One reference belongs to the fixture and one to the log. Assigning an empty Ref drops the
    // last reference to the log, whose destruction must give its channel reference back.
    EXPECT_EQ(channel->RefCount(), 2);
    log = Ref<StdStreamLog>();
    EXPECT_EQ(channel->RefCount(), 1);
}

// ---- The default log on standard error -----------------------------------------------------

// What reaches standard error is checked in child processes: the test framework captures the
// child's standard error, and a record written there cannot disturb the parent's output.
class DefaultLogTest : public ::testing::Test {
protected:
    // In this style the child starts the test program afresh and runs only the current test up to
    // its exit statement, instead of continuing from a fork of a process that may already have
    // threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The head as a std::string, so that the patterns below can be joined with + to string literals.
const std::string kHeadPattern = esktest::kLogHead;

TEST_F(DefaultLogTest, IsOneImmortalLogOnStandardErrorAtInfo) {
    StdStreamLog* log = DefaultLog();
    EXPECT_EQ(DefaultLog(), log);
    EXPECT_EQ(eskfoundation::util::CurrentLog(), log);
    EXPECT_TRUE(log->IsImmortal());
    EXPECT_EQ(log->GetLevel(), LogLevel::Info);
    EXPECT_TRUE(eskfoundation::io::StandardError()->IsImmortal());
    EXPECT_EQ(Text(log), Format("<eskfoundation::util::StdStreamLog %#p> { level = INFO }", log));
}

TEST_F(DefaultLogTest, EntryPointsWriteToStandardError) {
    // The records after LogFatal are expected too, which shows that a fatal record does not end
    // the process. The Debug and Trace calls must leave no text, since the pattern has to match
    // the entire output.
    EXPECT_EXIT(
        {
            eskfoundation::util::LogError("error %d", 1);
            eskfoundation::util::LogFatal("fatal %s", "two");
            eskfoundation::util::LogAt(LogLevel::Warn, "warn\nsecond line");
            eskfoundation::util::LogAt(LogLevel::Info, "info");
            eskfoundation::util::LogAt(LogLevel::Debug, "debug is above the threshold");
            eskfoundation::util::LogAt(LogLevel::Trace, "so is trace");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        esktest::MatchesWhole(kHeadPattern + "ERROR error 1\r\n" + kHeadPattern +
                              "FATAL fatal two\r\n" + kHeadPattern +
                              "WARN  warn\r\nsecond line\r\n" + kHeadPattern + "INFO  info\r\n"));
}

TEST_F(DefaultLogTest, ThresholdOfTheDefaultLogApplies) {
    EXPECT_EXIT(
        {
            DefaultLog()->SetLevel(LogLevel::Off);
            eskfoundation::util::LogFatal("not even fatal");
            DefaultLog()->SetLevel(LogLevel::All);
            eskfoundation::util::LogAt(LogLevel::All, "everything");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), esktest::MatchesWhole(kHeadPattern + "ALL   everything\r\n"));
}

// Returns an empty string on success and otherwise a description of the damage. Only the wholeness
// and number of records are judged; their order may vary with thread scheduling.
std::string CheckWholeRecords(const std::string& text) {
    const std::regex record(kHeadPattern +
                            R"(ERROR writer \d record \d+ padding padding padding padding\r\n)");
    int records = 0;
    size_t covered = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), record);
         it != std::sregex_iterator(); ++it, ++records) {
        // The iterator searches and would silently skip bytes that match nothing, so each match
        // must begin where the previous one ended. If the first record covers 80 bytes and the
        // next match starts at 85, five stray bytes lie between them.
        if (static_cast<size_t>(it->position()) != covered) {
            return "broken record before offset " + std::to_string(it->position());
        }
        covered += static_cast<size_t>(it->length());
    }
    // Four writers times fifty records make 200. Comparing covered with the size catches a
    // fragment after the last match, which the loop never sees.
    if (records != 200 || covered != text.size()) {
        return std::to_string(records) + " whole records, " +
               std::to_string(text.size() - covered) + " bytes left over";
    }
    return "";
}

TEST_F(DefaultLogTest, ConcurrentRecordsStayWhole) {
    ESK_SKIP_UNDER_WINE(esktest::wine::kUnserialisedFileWrites);
    EXPECT_EXIT(
        {
            std::vector<std::thread> writers;
            for (int t = 0; t < 4; ++t) {
                // The writer number is captured by value because the loop variable changes while
                // the thread runs.
                writers.emplace_back([t] {
                    for (int i = 0; i < 50; ++i) {
                        eskfoundation::util::LogError("writer %d record %d %s", t, i,
                                                      "padding padding padding padding");
                    }
                });
            }
            for (auto& writer : writers) {
                // _Exit does not wait for threads, so leaving before every join could cut off
                // records still to be written.
                writer.join();
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), esktest::Matches(&CheckWholeRecords, "is 200 whole records"));
}

TEST_F(DefaultLogTest, ExceptionLogWritesClassMessageAndTrace) {
    ESK_SKIP_UNDER_WINE(esktest::wine::kZeroFrameAtStackEnd);
    EXPECT_EXIT(
        {
            try {
                eskfoundation::base::RaiseIllegalState("state %d", 3);
            } catch (const eskfoundation::base::IEskException& e) {
                e.Log(LogLevel::Error);
                // Above the default threshold, so the expected pattern holds the exception just
                // once.
                e.Log(LogLevel::Debug);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        esktest::MatchesWhole(kHeadPattern +
                              "ERROR eskfoundation::base::EskIllegalState: state 3\r\n"
                              "Trace:    1 0X[0-9A-F]{16}\r\n"
                              "(?: {1,3}\\d{1,3} 0X[0-9A-F]{16}\r\n)*\r\n"));
}

TEST_F(DefaultLogTest, AutoReleaseWithoutPoolWarnsAtError) {
    EXPECT_EXIT(
        {
            Ref<RecordingChannel> object(new RecordingChannel);
            // A new thread has no pool until something pushes one.
            std::thread bare([&object] { IEskType::AutoRelease(object.Get()); });
            bare.join();
            // Not pooled: the count is unchanged and the reference leaks.
            std::_Exit(object->RefCount() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        esktest::MatchesWhole(kHeadPattern +
                              "ERROR \\*\\*\\* IEskAutoReleasePool: Object [0-9A-F]{16} of class "
                              "\\(anonymous namespace\\)::RecordingChannel autoreleased with no "
                              "pool in place - just leaking\r\n"));
}

}  // namespace
