#include "eskfoundation/util/BackTrace.h"

#include <windows.h>
// The debug-help declarations build on the types of windows.h.
#include <dbghelp.h>

#include <atomic>
#include <cstdint>

#include "eskfoundation/thread/Monitor.h"
#include "eskfoundation/thread/ThreadFlag.h"
#include "eskfoundation/util/Format.h"
#include "eskfoundation/util/SymbolizerHooks.h"

// The capture leaves out its own frames by count, so none of them may be inlined away. g++ at
// -O3 still folds a noinline constructor into its caller through its interprocedural passes,
// which noipa turns off as well.
#if defined(_MSC_VER)
#define ESK_NOINLINE __declspec(noinline)
#elif defined(__clang__)
#define ESK_NOINLINE __attribute__((noinline))
#else
#define ESK_NOINLINE __attribute__((noipa))
#endif

namespace eskfoundation::util {

namespace {

// The layouts the debug-help lookups expect from their callers.
static_assert(sizeof(SYMBOL_INFO) == 88, "SYMBOL_INFO as the debug-help library defines it");
static_assert(sizeof(IMAGEHLP_LINE64) == 40,
              "IMAGEHLP_LINE64 as the debug-help library defines it");

constexpr DWORD kSymbolNameRoom = 256;

// Changed only under the symbolizer lock. Printing takes the lock only when a hook is set:
// without hooks there is no call to serialise, and a trace then prints even when the monitor
// itself is failing (its own fatal report carries a trace).
std::atomic<SymbolLookupFunction> symbolLookupHook{nullptr};
std::atomic<LineLookupFunction> lineLookupHook{nullptr};

// SymbolizerLock is the object monitor keyed by the address of this static.
const char symbolizerLockKey = 0;

// Set while this thread allocates a trace: a nested capture can only come from the
// EskOutOfMemory raised by that allocation, whose trace would fail the same way.
thread::ThreadFlag capturing;

class CaptureScope {
public:
    // False when the flag cannot be kept: the capture then gives up its trace, as a nested one
    // would, rather than risk recursing without bound.
    CaptureScope() noexcept : armed_(capturing.Set(true)) {}
    ~CaptureScope() {
        if (armed_) capturing.Set(false);
    }
    bool Armed() const noexcept { return armed_; }
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;

private:
    const bool armed_;
};

// Leaves out its own frame and `skip` more. The count is stored by the caller after the return,
// which keeps this call from becoming a tail call that would drop the caller's frame.
ESK_NOINLINE int32_t CaptureFrames(void** frames, DWORD maxFrames, DWORD skip) {
    WORD count = RtlCaptureStackBackTrace(skip + 1, maxFrames, frames, nullptr);
    return count;
}

// The symbol buffer of SymFromAddr: the record with room for the name behind it. It starts out
// zeroed, so a name of the full MaxNameLen still ends in a 0 byte.
struct SymbolRecord {
    SYMBOL_INFO info;
    char nameRoom[kSymbolNameRoom];
};

}  // namespace

ESK_NOINLINE BackTrace::BackTrace(uint32_t skip) : frameCount_(0), frames_{} {
    frameCount_ = CaptureFrames(frames_, kMaxFrames, skip + 1);
}

void BackTrace::Describe(data::IEskStringAppender* appender) const {
    AppendFrames(frames_, frameCount_, appender);
}

ESK_NOINLINE Ref<BackTrace> CaptureBackTrace(uint32_t skip) {
    if (capturing.IsSet()) {
        return Ref<BackTrace>();
    }
    CaptureScope scope;
    if (!scope.Armed()) {
        return Ref<BackTrace>();
    }
    return Ref<BackTrace>(new BackTrace(skip + 1));
}

void AppendFrames(void* const* frames, int32_t count, data::IEskStringAppender* appender) {
    for (int32_t i = 0; i < count; ++i) {
        void* address = frames[i];
        DWORD64 where = reinterpret_cast<uintptr_t>(address);

        SymbolRecord symbol = {};
        symbol.info.SizeOfStruct = sizeof(SYMBOL_INFO);
        symbol.info.MaxNameLen = kSymbolNameRoom;
        IMAGEHLP_LINE64 line = {};
        line.SizeOfStruct = sizeof(IMAGEHLP_LINE64);

        BOOL symbolFound = FALSE;
        if (symbolLookupHook.load(std::memory_order_acquire) != nullptr) {
            thread::EskSynchronized lock(&symbolizerLockKey);
            SymbolLookupFunction lookup = symbolLookupHook.load(std::memory_order_acquire);
            if (lookup != nullptr) {
                symbolFound = lookup(GetCurrentProcess(), where, nullptr, &symbol.info);
            }
        }
        BOOL lineFound = FALSE;
        if (lineLookupHook.load(std::memory_order_acquire) != nullptr) {
            thread::EskSynchronized lock(&symbolizerLockKey);
            LineLookupFunction lookup = lineLookupHook.load(std::memory_order_acquire);
            if (lookup != nullptr) {
                DWORD displacement = 0;
                lineFound = lookup(GetCurrentProcess(), where, &displacement, &line);
            }
        }

        if (symbolFound && lineFound) {
            AppendFormat(appender, "%4d %#p %s (%s:%d)\n", i + 1, address, symbol.info.Name,
                         line.FileName, static_cast<int>(line.LineNumber));
        } else {
            AppendFormat(appender, "%4d %#p\n", i + 1, address);
        }
    }
}

void SetSymbolizerHooks(SymbolLookupFunction symbolLookup, LineLookupFunction lineLookup) {
    thread::EskSynchronized lock(&symbolizerLockKey);
    symbolLookupHook.store(symbolLookup, std::memory_order_release);
    lineLookupHook.store(lineLookup, std::memory_order_release);
}

}  // namespace eskfoundation::util
