// The foundation's hot paths, each beside the standard-library operation a C++ programmer would
// otherwise use, so that the ratio of the two says what the foundation's own form costs.
#include <benchmark/benchmark.h>
#include <jni.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/IEskType.h"
#include "eskfoundation/base/Ref.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/EskLiteral.h"
#include "eskfoundation/io/IEskNamedPipe.h"
#include "eskfoundation/io/IEskPipeServer.h"
#include "eskfoundation/io/PipeFactory.h"
#include "eskfoundation/util/Format.h"
#include "eskfoundation/util/UTF8.h"

namespace {

using eskfoundation::IEskType;
using eskfoundation::base::AutoReleasePool;
using eskfoundation::base::IEskAutoReleasePool;

class Counted final : public IEskType {};

// One owner more and one less: the work of every handle hand-over and every Ref copy.
void RetainRelease(benchmark::State& state) {
    Counted* object = new Counted;
    for (auto _ : state) {
        benchmark::DoNotOptimize(eskfoundation::Retain(object));
        eskfoundation::Release(object);
    }
    eskfoundation::Release(object);
}
BENCHMARK(RetainRelease);

// The same pair of atomic operations in the standard library: a copy made and dropped.
void SharedPtrCopy(benchmark::State& state) {
    auto shared = std::make_shared<int>(1);
    for (auto _ : state) {
        std::shared_ptr<int> copy = shared;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(SharedPtrCopy);

// The frame of every native call: the thread's idle outermost pool is taken and given back.
void PushPop(benchmark::State& state) {
    for (auto _ : state) {
        IEskAutoReleasePool* pool = AutoReleasePool::Push();
        benchmark::DoNotOptimize(pool);
        pool->Pop();
    }
}
BENCHMARK(PushPop);

// A frame inside a frame: the nested pool is a new one each time.
void PushPopNested(benchmark::State& state) {
    IEskAutoReleasePool* outer = AutoReleasePool::Push();
    for (auto _ : state) {
        IEskAutoReleasePool* pool = AutoReleasePool::Push();
        benchmark::DoNotOptimize(pool);
        pool->Pop();
    }
    outer->Pop();
}
BENCHMARK(PushPopNested);

// A text that is already in the cache, as every literal is after its first use.
void MakeLiteralKnown(benchmark::State& state) {
    static const char kText[] = "Pipe operation timed out";
    const int32_t length = static_cast<int32_t>(sizeof kText - 1);
    eskfoundation::impl::MakeLiteral(kText, length);
    for (auto _ : state) {
        benchmark::DoNotOptimize(eskfoundation::impl::MakeLiteral(kText, length));
    }
}
BENCHMARK(MakeLiteralKnown);

const uint16_t kSystemText[] = {'T', 'h', 'e', ' ', 'p', 'i', 'p', 'e', ' ', 'h', 'a', 's', ' ',
                                'b', 'e', 'e', 'n', ' ', 'e', 'n', 'd', 'e', 'd', '.', 0};

// The message of every system failure, as a new string.
void FormatString(benchmark::State& state) {
    for (auto _ : state) {
        eskfoundation::Ref<eskfoundation::data::UTF16String> message =
            eskfoundation::util::FormatString("%s() failed <%d: %S>", "ReadFile", 109, kSystemText);
        benchmark::DoNotOptimize(message.Get());
    }
}
BENCHMARK(FormatString);

// The same message in C: 8-bit text into a stack buffer, nothing allocated.
void Snprintf(benchmark::State& state) {
    for (auto _ : state) {
        char buffer[256];
        int n = std::snprintf(buffer, sizeof buffer, "%s() failed <%d: %s>", "ReadFile", 109,
                              "The pipe has been ended.");
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(Snprintf);

// Mixed text: ASCII words, Latin accents (2 bytes), the euro sign and CJK (3 bytes) and an
// emoji as a surrogate pair (4 bytes), repeated to `units` UTF-16 code units.
std::vector<uint16_t> MixedText(size_t units) {
    static const uint16_t kPattern[] = {'p',    'i',    'p', 'e',    ' ',    0x00E9, 0x00FC,
                                        ' ',    0x20AC, ' ', 0x7BA1, 0x9053, ' ',    0xD83D,
                                        0xDE80, ' ',    'o', 'k',    '\n'};
    std::vector<uint16_t> text;
    text.reserve(units);
    while (text.size() < units) {
        for (uint16_t unit : kPattern) {
            text.push_back(unit);
        }
    }
    // Never end on a lone high surrogate, which the encoder would leave for the next call.
    text.resize(units);
    if (text.back() >= 0xD800 && text.back() < 0xDC00) {
        text.back() = ' ';
    }
    return text;
}

// Encoding of `range(0)` bytes of UTF-16 input into a buffer large enough for all of it.
void UTF8Encode(benchmark::State& state) {
    const size_t units = static_cast<size_t>(state.range(0)) / 2;
    std::vector<uint16_t> text = MixedText(units);
    eskfoundation::util::UTF8* utf8 = eskfoundation::util::UTF8::Instance();
    std::vector<uint8_t> out(utf8->MaxBytes(units));
    for (auto _ : state) {
        size_t written = 0;
        size_t consumed =
            utf8->Encode(text.data(), text.size(), 0, out.data(), out.size(), &written);
        benchmark::DoNotOptimize(consumed);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(UTF8Encode)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

// The export itself, as the virtual machine calls it; its success path makes no JNI call, so it
// runs here without one.
extern "C" JNIEXPORT jint JNICALL Java_quenbry_pipes_impl_Pipe_doGetTimeout(JNIEnv* env, jclass,
                                                                            jlong handle);

namespace {

// The native half of a cheap call from Java: the frame of doGetTimeout (pool, handle cast, the
// getter, pop) on a real pipe, without the JVM's own cost of the transition. No pool is open
// around the calls, as between two calls from Java, so each call reuses the idle outermost one.
void NativeFrameGetTimeout(benchmark::State& state) {
    static const uint16_t kName[] = {'\\', '\\', '.', '\\', 'p', 'i', 'p', 'e', '\\', 'e', 's', 'k',
                                     'b',  'e',  'n', 'c',  'h', '-', 'f', 'r', 'a',  'm', 'e'};
    eskfoundation::io::IEskPipeServer* server = nullptr;
    eskfoundation::io::IEskNamedPipe* pipe = nullptr;
    {
        eskfoundation::base::AutoReleaseScope scope(AutoReleasePool::Push());
        try {
            auto* name = eskfoundation::data::UTF16String::CreateAutoreleased(
                kName, static_cast<int64_t>(sizeof kName / sizeof kName[0]));
            server = eskfoundation::Retain(eskfoundation::io::CreateStreamServer(name, 4096, 4096));
            pipe = eskfoundation::Retain(eskfoundation::io::CreateStreamPipe(name, 3));
        } catch (const eskfoundation::base::IEskException&) {
            eskfoundation::Release(server);
            state.SkipWithError("no pipe to call the frame on");
            return;
        }
        scope.Pop();
    }
    const jlong handle = static_cast<jlong>(reinterpret_cast<intptr_t>(pipe));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Java_quenbry_pipes_impl_Pipe_doGetTimeout(nullptr, nullptr, handle));
    }
    eskfoundation::base::AutoReleaseScope scope(AutoReleasePool::Push());
    pipe->Close();
    server->Close();
    eskfoundation::Release(pipe);
    eskfoundation::Release(server);
    scope.Pop();
}
BENCHMARK(NativeFrameGetTimeout);

}  // namespace

BENCHMARK_MAIN();
