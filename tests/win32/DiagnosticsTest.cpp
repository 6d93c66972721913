// Back-trace capture, the process pseudo-handle and the symbol lookups.
#include <dbghelp.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

// Outside an anonymous namespace: only symbols with external linkage reach the dynamic table.
namespace diagnostics_test {

struct Captures {
    PVOID direct[8];
    WORD directCount;
    PVOID skipped[8];
    WORD skippedCount;
};

// Both captures are made from this one function, so their outer frames are the same. Inlining it
// would remove the frame that the test looks for by name.
__attribute__((noinline)) void CaptureTwice(Captures& out) {
    out.directCount = RtlCaptureStackBackTrace(0, 8, out.direct, nullptr);
    out.skippedCount = RtlCaptureStackBackTrace(1, 8, out.skipped, nullptr);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void CallCaptureTwice(Captures& out) {
    CaptureTwice(out);
    // Work after the call keeps it from becoming a tail call, which would drop this function from
    // the trace.
    asm volatile("" ::: "memory");
}

}  // namespace diagnostics_test

namespace {

using diagnostics_test::CallCaptureTwice;
using diagnostics_test::Captures;

// A failed lookup gives an empty string, in which no function name is found, so the test fails
// instead of reading an unset buffer.
std::string NameOf(void* address) {
    char name[256];
    DWORD64 displacement = 0;
    if (!StandinSymbolize(address, name, sizeof name, &displacement)) return "";
    return name;
}

TEST(BackTraceTest, FirstFrameLiesInTheCallerAndSkipDropsFrames) {
    Captures captures{};
    CallCaptureTwice(captures);
    // Guards the indexed reads below: the two functions above and the test body already make three
    // frames.
    ASSERT_GE(captures.directCount, 3);
    EXPECT_NE(NameOf(captures.direct[0]).find("CaptureTwice"), std::string::npos)
        << NameOf(captures.direct[0]);
    EXPECT_NE(NameOf(captures.direct[1]).find("CallCaptureTwice"), std::string::npos)
        << NameOf(captures.direct[1]);
    ASSERT_EQ(captures.skippedCount + 1, captures.directCount);
    for (WORD i = 0; i < captures.skippedCount; ++i) {
        SCOPED_TRACE(i);
        // Frame 0 is where the capture call returns to, so it differs between the two calls. From
        // the next frame outwards both saw the same stack, so skipping one frame shifts the list
        // by one.
        EXPECT_EQ(captures.skipped[i], captures.direct[i + 1]);
    }
}

TEST(BackTraceTest, CaptureIsBoundedByTheRequest) {
    PVOID frames[2] = {nullptr, nullptr};
    DWORD hash = 99;
    // The array has room for two but only one is requested, so the second entry must stay null.
    // The hash starts at 99 to show that the call sets it.
    EXPECT_EQ(RtlCaptureStackBackTrace(0, 1, frames, &hash), 1);
    EXPECT_NE(frames[0], nullptr);
    EXPECT_EQ(frames[1], nullptr);
    EXPECT_EQ(hash, 0u);
    EXPECT_EQ(RtlCaptureStackBackTrace(0, 0, frames, nullptr), 0);
    EXPECT_EQ(RtlCaptureStackBackTrace(1000, 8, frames, nullptr), 0) << "skip beyond the stack";
}

TEST(SymbolTest, LookupsNameFunctionsAndRefuseTheUnknown) {
    char name[8];
    DWORD64 displacement = 1;
    void* function = reinterpret_cast<void*>(&CallCaptureTwice);
    ASSERT_TRUE(StandinSymbolize(function, name, sizeof name, &displacement));
    EXPECT_EQ(displacement, 0u);
    // Eight bytes hold seven characters and the NUL.
    EXPECT_EQ(std::string(name), "diagnos") << "cut to the buffer with its NUL";

    // SYMBOL_INFO ends in a one-character name array, and the name runs on into the 256 extra
    // bytes. The alignas is needed because a plain char array may not be aligned for the
    // structure.
    alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + 256];
    SYMBOL_INFO* symbol = reinterpret_cast<SYMBOL_INFO*>(storage);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 256;
    // One byte past the start is still inside the function. The lookup must report displacement 1
    // and give the start as the address.
    const DWORD64 inside = reinterpret_cast<uintptr_t>(function) + 1;
    ASSERT_TRUE(SymFromAddr(GetCurrentProcess(), inside, &displacement, symbol));
    EXPECT_EQ(displacement, 1u);
    EXPECT_EQ(std::string(symbol->Name),
              "diagnostics_test::CallCaptureTwice(diagnostics_test::Captures&)");
    EXPECT_EQ(symbol->NameLen, strlen(symbol->Name));
    EXPECT_EQ(symbol->Address, reinterpret_cast<uintptr_t>(function));

    int local = 0;
    // A stack address belongs to no module, and the null displacement pointer must be accepted.
    EXPECT_FALSE(StandinSymbolize(&local, name, sizeof name, nullptr)) << "a stack address";
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    IMAGEHLP_LINE64 line{};
    line.SizeOfStruct = sizeof line;
    DWORD lineDisplacement = 0;
    EXPECT_FALSE(SymGetLineFromAddr64(GetCurrentProcess(), inside, &lineDisplacement, &line));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(ProcessTest, CurrentProcessIsThePseudoHandle) {
    // The value is -1, the same as INVALID_HANDLE_VALUE, so a comparison with that constant can't
    // tell the two apart.
    EXPECT_EQ(GetCurrentProcess(), reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)));
}

}  // namespace
