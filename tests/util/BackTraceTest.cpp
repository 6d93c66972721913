/*
 * Checks how call stacks are captured, printed and attached to exceptions. Small functions that
 * are never inlined capture a trace, and the tests compare the return addresses in it with the
 * start addresses of those functions. Printing goes through AppendFrames, which asks a pair of
 * process-wide symbolizer hooks for each frame and adds name and position only if both answer.
 * Fake hooks record their arguments in shared variables, and a guard removes them at the end of
 * its scope.
 */
#include <gtest/gtest.h>
#include <windows.h>
// The debug-help declarations build on the types of windows.h.
#include <dbghelp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Platform.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/impl/UTF8Builder.h"
#include "eskfoundation/util/BackTrace.h"
#include "eskfoundation/util/SymbolizerHooks.h"
#include "tests/util/FailingMalloc.h"

// The capturing functions must stay whole functions at their own address: g++ at -O3 would
// otherwise make specialised clones of them elsewhere, which noipa forbids.
#if defined(_MSC_VER)
#define TEST_NOINLINE __declspec(noinline)
#elif defined(__clang__)
// Clang has no noipa attribute, so it gets the plain noinline.
#define TEST_NOINLINE __attribute__((noinline))
#else
#define TEST_NOINLINE __attribute__((noipa))
#endif

namespace {

using eskfoundation::Ref;
using eskfoundation::util::AppendFrames;
using eskfoundation::util::BackTrace;
using eskfoundation::util::CaptureBackTrace;
using eskfoundation::util::SetSymbolizerHooks;

// Generous bound on the code size of the small capturing functions below; a frame outside it
// belongs to some other function.
constexpr uintptr_t kSmallFunctionBytes = 1024;

template <class Function>
uintptr_t Start(Function* function) {
    return reinterpret_cast<uintptr_t>(function);
}

// Declared ahead of their bodies because LiesIn compares a frame with the start of all four. A
// further capturing function has to be added both here and to the list in LiesIn.
TEST_NOINLINE Ref<BackTrace> CaptureHere(uint32_t skip);
TEST_NOINLINE Ref<BackTrace> CaptureOneLevelDown(uint32_t skip);
TEST_NOINLINE Ref<BackTrace> CaptureAtDepth(int depth);
TEST_NOINLINE void RaiseHere();

// Whether `frame` lies in the capturing function that starts at `start`: within the bound after
// its start, and before the start of any other capturing function placed after it, so that a
// frame of the next function is not taken for one of this one.
bool LiesIn(void* frame, uintptr_t start) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(frame);
    // A return address follows a call, so it cannot equal the start. Testing this first also keeps
    // the unsigned subtraction from wrapping. With a start of 0x1000, a frame at 0x13FF is still
    // within the bound and one at 0x1400 is not.
    if (address <= start || address - start >= kSmallFunctionBytes) {
        return false;
    }
    for (uintptr_t other : {Start(&CaptureHere), Start(&CaptureOneLevelDown),
                            Start(&CaptureAtDepth), Start(&RaiseHere)}) {
        // With this function at 0x1000 and another at 0x1080, a frame at 0x1070 is accepted and
        // one at 0x1090 is refused, though both are within the bound.
        if (other > start && other <= address) {
            return false;
        }
    }
    return true;
}

std::string Describe(const eskfoundation::IEskType* object) {
    eskfoundation::impl::UTF8Builder text;
    object->Describe(&text);
    return std::string(text.Buffer(), static_cast<size_t>(text.Length()));
}

// Lets a test print made-up addresses without capturing a trace, so the exact text can be written
// down.
std::string Print(void* const* frames, int32_t count) {
    eskfoundation::impl::UTF8Builder text;
    AppendFrames(frames, count, &text);
    return std::string(text.Buffer(), static_cast<size_t>(text.Length()));
}

// The hooks must never stay installed beyond the test that set them.
class HooksGuard {
public:
    HooksGuard(eskfoundation::util::SymbolLookupFunction symbol,
               eskfoundation::util::LineLookupFunction line) {
        SetSymbolizerHooks(symbol, line);
    }
    // Clears both hooks instead of restoring an earlier pair. Guards must therefore not nest: the
    // end of the inner one would leave the outer scope without hooks.
    ~HooksGuard() { SetSymbolizerHooks(nullptr, nullptr); }
    HooksGuard(const HooksGuard&) = delete;
    HooksGuard& operator=(const HooksGuard&) = delete;
};

// With skip 0 the first frame is the return address in this function, as the capture leaves itself
// out. With skip 1 the trace starts at this function's caller.
TEST_NOINLINE Ref<BackTrace> CaptureHere(uint32_t skip) {
    Ref<BackTrace> trace = CaptureBackTrace(skip);
    // Keeps the capture from being the tail of this function.
    EXPECT_TRUE(trace);
    return trace;
}

TEST_NOINLINE Ref<BackTrace> CaptureOneLevelDown(uint32_t skip) {
    Ref<BackTrace> trace = CaptureHere(skip);
    EXPECT_TRUE(trace);
    return trace;
}

TEST(BackTraceTest, FirstFrameLiesInTheCallerAndFramesRunOutward) {
    Ref<BackTrace> trace = CaptureOneLevelDown(0);
    ASSERT_TRUE(trace);
    // Three frames are the least there can be: CaptureHere, CaptureOneLevelDown and the body of
    // this test.
    ASSERT_GE(trace->FrameCount(), 3);
    EXPECT_TRUE(LiesIn(trace->Frames()[0], Start(&CaptureHere)))
        << "frame 1 should be the return address inside CaptureHere";
    EXPECT_TRUE(LiesIn(trace->Frames()[1], Start(&CaptureOneLevelDown)))
        << "frame 2 should be the return address inside CaptureOneLevelDown";
    EXPECT_EQ(trace->RefCount(), 1) << "the caller owns the only reference";
}

TEST(BackTraceTest, SkipLeavesOutFramesOfTheCaller) {
    // The skip is passed down to CaptureHere, so its frame is the one dropped and
    // CaptureOneLevelDown moves to the front.
    Ref<BackTrace> trace = CaptureOneLevelDown(1);
    ASSERT_TRUE(trace);
    ASSERT_GE(trace->FrameCount(), 1);
    EXPECT_TRUE(LiesIn(trace->Frames()[0], Start(&CaptureOneLevelDown)));
}

// Recurses to zero and captures there, so a depth of 40 puts 41 calls of this function on the
// stack, more than a trace can hold.
TEST_NOINLINE Ref<BackTrace> CaptureAtDepth(int depth) {
    if (depth == 0) {
        return CaptureBackTrace(0);
    }
    Ref<BackTrace> trace = CaptureAtDepth(depth - 1);
    // Work after the call keeps every level on the stack.
    EXPECT_TRUE(trace);
    return trace;
}

TEST(BackTraceTest, DeepStackKeepsTheInnermost32Frames) {
    Ref<BackTrace> trace = CaptureAtDepth(40);
    ASSERT_TRUE(trace);
    ASSERT_EQ(trace->FrameCount(), BackTrace::kMaxFrames);
    for (int32_t i = 0; i < BackTrace::kMaxFrames; ++i) {
        SCOPED_TRACE(i);
        // If the outermost frames had been kept instead, the test body and the framework would
        // show up here.
        EXPECT_TRUE(LiesIn(trace->Frames()[i], Start(&CaptureAtDepth)));
    }
}

TEST(BackTraceTest, UnusedEntriesAreZero) {
    ESK_SKIP_UNDER_WINE(esktest::wine::kZeroFrameAtStackEnd);
    Ref<BackTrace> trace = CaptureHere(0);
    ASSERT_TRUE(trace);
    ASSERT_LT(trace->FrameCount(), BackTrace::kMaxFrames)
        << "a shallow test stack should not fill the trace";
    for (int32_t i = 0; i < BackTrace::kMaxFrames; ++i) {
        SCOPED_TRACE(i);
        // Compares two truth values, so it fails both for an empty entry below the count and for a
        // leftover address above it.
        EXPECT_EQ(trace->Frames()[i] == nullptr, i >= trace->FrameCount());
    }
}

TEST(BackTraceTest, PrintsNumberedShortLines) {
    // A low address, a longer one and one with the top bit set: each must come out with 16 digits,
    // filled with zeros and never read as negative.
    void* frames[] = {reinterpret_cast<void*>(0x1000), reinterpret_cast<void*>(0x7FFF12345678),
                      reinterpret_cast<void*>(0xFFFFFFFFFFFFFFF0)};
    EXPECT_EQ(Print(frames, 3),
              "   1 0X0000000000001000\r\n"
              "   2 0X00007FFF12345678\r\n"
              "   3 0XFFFFFFFFFFFFFFF0\r\n");
    EXPECT_EQ(Print(frames, 0), "") << "no frames, no text";
}

TEST(BackTraceTest, NumbersKeepFourColumns) {
    // Twelve frames take the numbering past 9, where a second digit has to replace one blank of
    // the fill to keep the addresses in line.
    std::vector<void*> frames(12, reinterpret_cast<void*>(0xABC));
    std::string text = Print(frames.data(), 12);
    EXPECT_NE(text.find("   9 0X0000000000000ABC\r\n  10 0X0000000000000ABC\r\n"),
              std::string::npos);
}

TEST(BackTraceTest, DescribeOfACapturedTracePrintsEveryFrameInShortForm) {
    ESK_SKIP_UNDER_WINE(esktest::wine::kZeroFrameAtStackEnd);
    Ref<BackTrace> trace = CaptureOneLevelDown(0);
    ASSERT_TRUE(trace);
    std::string text = Describe(trace.Get());
    // Describe must give the same text as AppendFrames over the same frames. No hooks are
    // installed here, so both use the short form that the pattern below takes apart.
    EXPECT_EQ(text, Print(trace->Frames(), trace->FrameCount()));

    const std::regex line(R"( {0,3}(\d{1,4}) 0X([0-9A-F]{16})\r\n)");
    auto it = std::sregex_iterator(text.begin(), text.end(), line);
    int32_t n = 0;
    size_t covered = 0;
    for (; it != std::sregex_iterator(); ++it, ++n) {
        SCOPED_TRACE(n);
        // A match that starts where the last one ended leaves no text between them. Together with
        // the final comparison of covered and the text size, this proves that the text holds
        // nothing but such lines.
        EXPECT_EQ(static_cast<size_t>(it->position()), covered) << "lines follow each other";
        covered += static_cast<size_t>(it->length());
        // Printed numbers start at 1, while the index into the frames starts at 0.
        EXPECT_EQ(std::stoi((*it)[1]), n + 1);
        EXPECT_EQ(std::stoull((*it)[2], nullptr, 16),
                  reinterpret_cast<uintptr_t>(trace->Frames()[n]));
    }
    EXPECT_EQ(n, trace->FrameCount());
    EXPECT_EQ(covered, text.size());
}

// ---- Symbolizer hooks ----------------------------------------------------------------------

// What the fake lookups saw and what they answer.
struct LookupRecord {
    int symbolCalls = 0;
    int lineCalls = 0;
    bool symbolSucceeds = true;
    bool lineSucceeds = true;
    HANDLE process = nullptr;
    DWORD64 symbolAddress = 0;
    DWORD64 lineAddress = 0;
    // These two start as the opposite of what the test expects, so a lookup that was never called
    // cannot pass for one with the right arguments.
    bool symbolDisplacementNull = false;
    bool lineDisplacementNull = true;
    ULONG symbolSize = 0;
    ULONG maxNameLen = 0;
    DWORD lineSize = 0;
};

// Shared by the fake hooks, which are plain functions and cannot carry state of their own. It has
// no lock, so only tests that print from one thread may use it.
LookupRecord lookups;

BOOL FakeSymbolLookup(HANDLE process, DWORD64 address, DWORD64* displacement, SYMBOL_INFO* symbol) {
    // The arguments are recorded before the answer is chosen, so a row in which the lookup fails
    // can still check them.
    ++lookups.symbolCalls;
    lookups.process = process;
    lookups.symbolAddress = address;
    lookups.symbolDisplacementNull = displacement == nullptr;
    lookups.symbolSize = symbol->SizeOfStruct;
    lookups.maxNameLen = symbol->MaxNameLen;
    if (!lookups.symbolSucceeds) {
        return FALSE;
    }
    // The name takes 17 characters and a terminator, well within the 256 that the test expects the
    // caller to offer.
    std::strcpy(symbol->Name, "ns::Function(int)");
    symbol->NameLen = static_cast<ULONG>(std::strlen(symbol->Name));
    return TRUE;
}

// FileName is a pointer to non-const char, so a string literal would not fit. The array is static
// because the printer reads it after the lookup has returned.
char fakeFile[] = "src/File.cpp";

BOOL FakeLineLookup(HANDLE process, DWORD64 address, DWORD* displacement, IMAGEHLP_LINE64* line) {
    ++lookups.lineCalls;
    lookups.lineAddress = address;
    lookups.lineDisplacementNull = displacement == nullptr;
    lookups.lineSize = line->SizeOfStruct;
    (void)process;
    if (!lookups.lineSucceeds) {
        return FALSE;
    }
    line->FileName = fakeFile;
    line->LineNumber = 42;
    return TRUE;
}

TEST(BackTraceTest, LongFormOnlyWhenBothLookupsSucceed) {
    const struct {
        bool symbol;
        bool line;
        const char* expected;
        const char* why;
    } rows[] = {
        {true, true, "   1 0X0000000000001234 ns::Function(int) (src/File.cpp:42)\r\n",
         "both lookups know the address"},
        {true, false, "   1 0X0000000000001234\r\n", "a name without a position is not shown"},
        {false, true, "   1 0X0000000000001234\r\n", "a position without a name is not shown"},
        {false, false, "   1 0X0000000000001234\r\n", "neither knows it"},
    };
    HooksGuard hooks(&FakeSymbolLookup, &FakeLineLookup);
    void* frames[] = {reinterpret_cast<void*>(0x1234)};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Puts the call counts back to zero, so each row can expect exactly one call of each hook.
        lookups = LookupRecord();
        lookups.symbolSucceeds = row.symbol;
        lookups.lineSucceeds = row.line;
        EXPECT_EQ(Print(frames, 1), row.expected);
        EXPECT_EQ(lookups.symbolCalls, 1);
        EXPECT_EQ(lookups.lineCalls, 1) << "the line lookup runs even after a failed symbol";
        EXPECT_EQ(lookups.process, GetCurrentProcess());
        EXPECT_EQ(lookups.symbolAddress, 0x1234u);
        EXPECT_EQ(lookups.lineAddress, 0x1234u);
        // The symbol lookup is passed no displacement, while the line lookup gets a real variable.
        // ModuleOnlyLineLookup below writes through that pointer without testing it.
        EXPECT_TRUE(lookups.symbolDisplacementNull);
        EXPECT_FALSE(lookups.lineDisplacementNull);
        // 88 is the size of SYMBOL_INFO and 40 that of IMAGEHLP_LINE64 on 64-bit Windows. The
        // debug-help functions use these fields to recognise the structure, so they must be filled
        // in before the call.
        EXPECT_EQ(lookups.symbolSize, 88u);
        EXPECT_EQ(lookups.maxNameLen, 256u);
        EXPECT_EQ(lookups.lineSize, 40u);
    }
}

TEST(BackTraceTest, OneHookAloneGivesTheShortForm) {
    void* frames[] = {reinterpret_cast<void*>(0x1234)};
    lookups = LookupRecord();
    {
        HooksGuard hooks(&FakeSymbolLookup, nullptr);
        EXPECT_EQ(Print(frames, 1), "   1 0X0000000000001234\r\n");
    }
    {
        HooksGuard hooks(nullptr, &FakeLineLookup);
        EXPECT_EQ(Print(frames, 1), "   1 0X0000000000001234\r\n");
    }
    // The hook that is present gets called although its partner is missing. Each of the two scopes
    // adds one call, and the record is not reset in between.
    EXPECT_EQ(lookups.symbolCalls, 1);
    EXPECT_EQ(lookups.lineCalls, 1);
}

TEST(BackTraceTest, NoHookIsInstalledByTheLibrary) {
    ESK_SKIP_UNDER_WINE(esktest::wine::kZeroFrameAtStackEnd);
    // A fresh process, so that no other test's hooks can be in place.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child answers through its exit code: 0 only if it captured at least one frame and each
    // line has the short form. It leaves by _Exit, so no exit handler can change that result.
    EXPECT_EXIT(
        {
            Ref<BackTrace> trace = CaptureOneLevelDown(0);
            std::string text = Describe(trace.Get());
            bool allShort =
                std::regex_match(text, std::regex(R"((?: {0,3}\d{1,4} 0X[0-9A-F]{16}\r\n)+)"));
            std::_Exit(trace->FrameCount() > 0 && allShort ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Every hook call of the process runs with the symbolizer lock held: two threads printing at
// once never have two calls in progress.
std::atomic<int> insideHooks{0};
// The highest number of threads ever seen inside a hook at the same time; 1 means that the calls
// never overlapped.
std::atomic<int> mostInside{0};
std::atomic<int> hookCalls{0};

void EnterHook() {
    int now = insideHooks.fetch_add(1) + 1;
    int seen = mostInside.load();
    // Raises the maximum without a lock. When the exchange fails, seen is reloaded with the
    // current value, and the loop ends once that is at least now. If one thread stores 2 while
    // another also holds 2, the second simply stops.
    while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
    }
    ++hookCalls;
    // Stretches the time spent inside, so that calls without a common lock would almost surely
    // overlap.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    insideHooks.fetch_sub(1);
}

// A failed lookup leads to the short form, so the structure can stay untouched.
BOOL SlowSymbolLookup(HANDLE, DWORD64, DWORD64*, SYMBOL_INFO*) {
    EnterHook();
    return FALSE;
}

BOOL SlowLineLookup(HANDLE, DWORD64, DWORD*, IMAGEHLP_LINE64*) {
    EnterHook();
    return FALSE;
}

TEST(BackTraceTest, HookCallsAreSerialised) {
    HooksGuard hooks(&SlowSymbolLookup, &SlowLineLookup);
    std::vector<void*> frames(20, reinterpret_cast<void*>(0x4321));
    std::string texts[4];
    std::vector<std::thread> printers;
    for (auto& text : texts) {
        // Each thread writes a string of its own, and the joins below come before the strings are
        // read or go out of scope.
        printers.emplace_back([&frames, &text] { text = Print(frames.data(), 20); });
    }
    for (auto& printer : printers) {
        printer.join();
    }
    // Four threads with 20 frames and two lookups each make 160 calls. This has to be checked
    // before the loop below, which prints again and raises the count.
    EXPECT_EQ(hookCalls.load(), 4 * 20 * 2) << "two lookups per frame";
    EXPECT_EQ(mostInside.load(), 1) << "two hook calls overlapped";
    for (const auto& text : texts) {
        EXPECT_EQ(text, Print(frames.data(), 20));
    }
}

// The stand-in's debug-help lookups find exported symbols by address. Its line lookup knows no
// sources, so a program that wants the long form pairs the symbol lookup with a line lookup of
// its own; here one that names the module only.
char unknownFile[] = "?";

BOOL ModuleOnlyLineLookup(HANDLE, DWORD64, DWORD* displacement, IMAGEHLP_LINE64* line) {
    *displacement = 0;
    line->FileName = unknownFile;
    line->LineNumber = 0;
    return TRUE;
}

TEST(BackTraceTest, StandInSymbolLookupNamesExportedFunctions) {
    if (!esktest::RunningOnStandin()) {
        GTEST_SKIP() << "the stand-in's own debug-help lookups";
    }
    // The start address of an exported function, which the symbol lookup can find by name.
    void* frames[] = {reinterpret_cast<void*>(&std::terminate)};
    char shortLine[64];
    std::snprintf(shortLine, sizeof shortLine, "   1 0X%016llX\r\n",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[0])));
    {
        // This guard needs a scope of its own: ended any later, it would remove the hooks that the
        // next guard installs.
        HooksGuard hooks(&SymFromAddr, &SymGetLineFromAddr64);
        EXPECT_EQ(Print(frames, 1), shortLine)
            << "the stand-in knows no source lines, so its own pair prints the short form";
    }
    HooksGuard hooks(&SymFromAddr, &ModuleOnlyLineLookup);
    std::string text = Print(frames, 1);
    // Four columns of number, a blank, 0X and 16 digits make 23 characters. Cutting there drops
    // the CR LF, so the long form can be added to the same line.
    EXPECT_EQ(text, std::string(shortLine, 23) + " std::terminate() (?:0)\r\n");
}

// ---- Exceptions ----------------------------------------------------------------------------

int rethrows = 0;

// The call sits in a try block, so it cannot become a tail call that leaves this frame off.
TEST_NOINLINE void RaiseHere() {
    try {
        eskfoundation::base::RaiseIllegalState("from %s", "here");
    } catch (...) {
        ++rethrows;
        // Passes on the same exception object, so the trace is still the one captured when the
        // error was made.
        throw;
    }
}

TEST(BackTraceTest, ExceptionsCaptureTheirTraceWhereTheyAreMade) {
    try {
        RaiseHere();
        FAIL() << "RaiseIllegalState returned";
    } catch (const eskfoundation::base::EskIllegalState& e) {
        const eskfoundation::util::IEskStackTrace* trace = e.StackTrace();
        ASSERT_NE(trace, nullptr);
        // The exception hands out only the interface, and the cast reaches the raw frames. It
        // gives null if the trace is of another class, which the next line checks.
        const auto* frames = dynamic_cast<const BackTrace*>(trace);
        ASSERT_NE(frames, nullptr);
        auto begin = frames->Frames();
        auto end = begin + frames->FrameCount();
        // Searches the whole trace, because the frames of the library's raising functions may come
        // before that of RaiseHere.
        EXPECT_NE(std::find_if(begin, end, [](void* f) { return LiesIn(f, Start(&RaiseHere)); }),
                  end)
            << "the raising function is on the trace";

        eskfoundation::base::EskIllegalState copy(e);
        EXPECT_EQ(copy.StackTrace(), trace) << "a copy shares the trace";
    }
}

TEST(BackTraceTest, NoMemoryForATraceGivesUpTheTraceOfTheOutOfMemoryError) {
    // Only allocations of exactly this size are refused and only on this thread, so the messages
    // and the exceptions themselves can still get memory.
    esktest::FailingAllocation noTraces(sizeof(BackTrace));
    try {
        RaiseHere();
        FAIL() << "RaiseIllegalState returned";
    } catch (const eskfoundation::base::EskOutOfMemory& e) {
        // The trace of the state error could not be allocated. The out-of-memory error that
        // replaced it gives up its own trace without asking again, instead of recursing.
        EXPECT_EQ(Describe(e.Message()), "Out of memory");
        EXPECT_EQ(e.StackTrace(), nullptr);
        // Counts the failed trace of the state error alone. A second attempt for the out-of-memory
        // error would make it 2.
        EXPECT_EQ(noTraces.Refused(), 1);
    }
    // The refusal still holds here, and a direct capture reports it as an exception instead of
    // returning an empty reference.
    EXPECT_THROW(CaptureBackTrace(0), eskfoundation::base::EskOutOfMemory);
}

}  // namespace
