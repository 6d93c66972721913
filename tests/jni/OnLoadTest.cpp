// The built library loaded, used and unloaded again and again, as a JVM does each time the
// class loader of the library's classes is collected (an application server redeploying):
// every cycle must give back what it took, and a load that cannot be completed must fail with
// an error, leaving the process able to go on.
#include <gtest/gtest.h>
#include <jni.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeJni.h"
#include "FakeVm.h"
#include "LibraryHost.h"

namespace {

using esktest::FakeArray;
using esktest::FakeJni;
using esktest::FakeString;
using esktest::FakeVm;
using esktest::LoadedLibrary;

constexpr int kCycles = 1000;
// The first cycles may fill caches of the loader and the C runtime that later ones reuse.
constexpr int kWarmUpCycles = 20;

constexpr char kNoSuchPipe[] = "quenbry/pipes/NoSuchPipeException";
// ERROR_OPERATION_ABORTED: the outcome of an operation that a close ended.
constexpr jint kOperationAborted = 995;

// How long a read that a close must end may take before the test calls it stuck: generous, for
// a loaded machine; the read ends long before.
constexpr auto kReadEndBound = std::chrono::seconds(30);

// The exports a cycle calls, looked up by name as a JVM looks them up.
struct Natives {
    jint(JNICALL* onLoad)(JavaVM*, void*);
    void(JNICALL* onUnload)(JavaVM*, void*);
    jlong(JNICALL* createStreamServer)(JNIEnv*, jclass, jstring, jint, jint);
    jlong(JNICALL* createStreamPipe)(JNIEnv*, jclass, jstring, jint, jint);
    jlong(JNICALL* accept)(JNIEnv*, jclass, jlong);
    void(JNICALL* writeB)(JNIEnv*, jclass, jlong, jbyteArray, jint, jint);
    jint(JNICALL* readB)(JNIEnv*, jclass, jlong, jbyteArray, jint, jint);
    void(JNICALL* closePipe)(JNIEnv*, jclass, jlong);
    void(JNICALL* closeServer)(JNIEnv*, jclass, jlong);
    void(JNICALL* release)(JNIEnv*, jclass, jlong);
    void(JNICALL* attachToEngine)(JNIEnv*, jclass, jlong);
    jlong(JNICALL* startRead)(JNIEnv*, jclass, jlong, jobject, jobject, jbyteArray, jint, jint);
};

template <class Function>
void Resolve(LoadedLibrary& library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(library.Symbol(name));
    ASSERT_NE(function, nullptr) << name;
}

void ResolveNatives(LoadedLibrary& library, Natives& natives) {
    Resolve(library, "JNI_OnLoad", natives.onLoad);
    Resolve(library, "JNI_OnUnload", natives.onUnload);
    Resolve(library, "Java_quenbry_pipes_impl_PipeFactory_doCreateStreamServer",
            natives.createStreamServer);
    Resolve(library, "Java_quenbry_pipes_impl_PipeFactory_doCreateStreamPipe",
            natives.createStreamPipe);
    Resolve(library, "Java_quenbry_pipes_impl_PipeServer_doAccept", natives.accept);
    Resolve(library, "Java_quenbry_pipes_impl_Pipe_doWriteB", natives.writeB);
    Resolve(library, "Java_quenbry_pipes_impl_Pipe_doReadB", natives.readB);
    Resolve(library, "Java_quenbry_pipes_impl_Pipe_doClose", natives.closePipe);
    Resolve(library, "Java_quenbry_pipes_impl_PipeServer_doClose", natives.closeServer);
    Resolve(library, "Java_quenbry_pipes_impl_PipeBase_release", natives.release);
    Resolve(library, "Java_quenbry_pipes_impl_AsyncPipe_doAttach", natives.attachToEngine);
    Resolve(library, "Java_quenbry_pipes_impl_AsyncPipe_doStartRead", natives.startRead);
}

// A thread of the host that makes calls into the library on request and lives across all
// cycles, as the threads of a JVM outlive the class loaders whose natives they called.
class Worker {
public:
    Worker() : thread_([this] { Loop(); }) {
        Run([this] { id_ = esktest::CurrentThreadId(); });
    }
    ~Worker() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Runs `job` on the worker and returns once it has run.
    void Run(std::function<void()> job) {
        Start(std::move(job));
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return !job_; });
    }

    // Hands `job` to the worker and returns at once.
    void Start(std::function<void()> job) {
        std::lock_guard<std::mutex> guard(lock_);
        job_ = std::move(job);
        changed_.notify_all();
    }

    // True once the job handed over last has run; false when it has not within `bound`.
    bool Finished(std::chrono::seconds bound) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, bound, [this] { return !job_; });
    }

    uint64_t Id() const { return id_; }

private:
    void Loop() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            changed_.wait(guard, [this] { return stopping_ || job_; });
            if (stopping_) {
                return;
            }
            job_();
            job_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::function<void()> job_;
    bool stopping_ = false;
    uint64_t id_ = 0;
    std::thread thread_;
};

std::u16string PipeName(int cycle) {
    const std::string name = "\\\\.\\pipe\\quenbry-load-cycle-" +
                             std::to_string(esktest::ProcessId()) + "-" + std::to_string(cycle);
    return std::u16string(name.begin(), name.end());
}

jstring JavaString(FakeString& string) { return reinterpret_cast<jstring>(&string); }
jbyteArray JavaArray(FakeArray& array) { return reinterpret_cast<jbyteArray>(&array); }

// A server and a client of a pipe, the bytes of one write read at the other end, closes and
// releases: all of it on the calling thread.
void UsePipes(const Natives& natives, int cycle) {
    FakeJni jni;
    FakeString name(PipeName(cycle));
    const jlong server =
        natives.createStreamServer(jni.Env(), nullptr, JavaString(name), 4096, 4096);
    ASSERT_NE(server, 0) << jni.pendingClass << ": " << jni.pendingMessage;
    const jlong client = natives.createStreamPipe(jni.Env(), nullptr, JavaString(name), 0, 0);
    ASSERT_NE(client, 0) << jni.pendingClass << ": " << jni.pendingMessage;
    FakeArray sent(5);
    std::copy_n("hello", 5, sent.bytes.begin());
    natives.writeB(jni.Env(), nullptr, client, JavaArray(sent), 0, 5);
    EXPECT_EQ(jni.pendingClass, "") << jni.pendingMessage;

    const jlong accepted = natives.accept(jni.Env(), nullptr, server);
    ASSERT_NE(accepted, 0) << jni.pendingClass << ": " << jni.pendingMessage;
    FakeArray received(16);
    EXPECT_EQ(natives.readB(jni.Env(), nullptr, accepted, JavaArray(received), 0, 16), 5)
        << jni.pendingClass << ": " << jni.pendingMessage;
    EXPECT_EQ(std::string(received.bytes.begin(), received.bytes.begin() + 5), "hello");

    for (jlong pipe : {client, accepted}) {
        natives.closePipe(jni.Env(), nullptr, pipe);
        natives.release(jni.Env(), nullptr, pipe);
    }
    natives.closeServer(jni.Env(), nullptr, server);
    natives.release(jni.Env(), nullptr, server);
    EXPECT_EQ(jni.pendingClass, "") << jni.pendingMessage;
}

// On the worker, which outlives the library: an accept, which waits for the client, and a read
// that blocks until the pipe is closed under it, as a JVM's close() ends a read in flight. On
// Linux the close interrupts the read's blocking receive with a signal whose handler the
// library installs at its first such wait: a copy loaded after an unload must find the signal
// free again, and install its own. Where the host cannot tell that the worker is inside its
// read, the read is left out.
void BlockedReadEndsAtClose(Worker& worker, const Natives& natives, int cycle) {
    FakeJni jni;
    FakeString name(PipeName(cycle) + u"-blocked");
    const jlong server =
        natives.createStreamServer(jni.Env(), nullptr, JavaString(name), 4096, 4096);
    ASSERT_NE(server, 0) << jni.pendingClass << ": " << jni.pendingMessage;
    const jlong client = natives.createStreamPipe(jni.Env(), nullptr, JavaString(name), 0, 0);
    ASSERT_NE(client, 0) << jni.pendingClass << ": " << jni.pendingMessage;
    jlong accepted = 0;
    worker.Run([&] {
        FakeJni workerJni;
        accepted = natives.accept(workerJni.Env(), nullptr, server);
    });
    ASSERT_NE(accepted, 0);

    if (esktest::CanTellBlockedThreads()) {
        jint got = 0;
        std::string readException;
        FakeArray received(16);
        worker.Start([&] {
            FakeJni workerJni;
            got = natives.readB(workerJni.Env(), nullptr, accepted, JavaArray(received), 0, 16);
            readException = workerJni.pendingClass;
        });
        EXPECT_TRUE(esktest::WaitUntilBlockedInWait(worker.Id()))
            << "the read never blocked in a receive or a poll";
        natives.closePipe(jni.Env(), nullptr, accepted);
        if (!worker.Finished(kReadEndBound)) {
            ADD_FAILURE() << "the close did not end the blocked read";
            // Bytes from the peer end it, so that the library is not unloaded under it.
            FakeArray sent(1);
            natives.writeB(jni.Env(), nullptr, client, JavaArray(sent), 0, 1);
            worker.Run([] {});
        }
        // A read that the close ended sees the end of the stream.
        EXPECT_EQ(got, -1);
        EXPECT_EQ(readException, "");
        const esktest::InterruptHandler handler =
            esktest::CallInterruptHandler(reinterpret_cast<const void*>(natives.readB));
        EXPECT_TRUE(handler == esktest::InterruptHandler::kInLibrary ||
                    handler == esktest::InterruptHandler::kNoSignal)
            << "the loaded library does not handle its interrupt signal ("
            << static_cast<int>(handler) << ")";
    }
    for (jlong pipe : {client, accepted}) {
        natives.closePipe(jni.Env(), nullptr, pipe);
        natives.release(jni.Env(), nullptr, pipe);
    }
    natives.closeServer(jni.Env(), nullptr, server);
    natives.release(jni.Env(), nullptr, server);
    EXPECT_EQ(jni.pendingClass, "") << jni.pendingMessage;
}

// Reads through the completion engine, whose service threads attach to the virtual machine to
// deliver: one that bytes complete, one that a close ends. The threads stay until the unload.
void EngineReadsReachJava(FakeVm& vm, const Natives& natives, int cycle) {
    FakeJni jni;
    vm.Observe(jni);
    FakeString name(PipeName(cycle) + u"-engine");
    const jlong server =
        natives.createStreamServer(jni.Env(), nullptr, JavaString(name), 4096, 4096);
    ASSERT_NE(server, 0) << jni.pendingClass << ": " << jni.pendingMessage;
    const jlong client = natives.createStreamPipe(jni.Env(), nullptr, JavaString(name), 0, 0);
    ASSERT_NE(client, 0) << jni.pendingClass << ": " << jni.pendingMessage;
    const jlong accepted = natives.accept(jni.Env(), nullptr, server);
    ASSERT_NE(accepted, 0) << jni.pendingClass << ": " << jni.pendingMessage;
    natives.attachToEngine(jni.Env(), nullptr, accepted);
    ASSERT_EQ(jni.pendingClass, "") << jni.pendingMessage;

    esktest::FakeObject operation(esktest::Kind::kObject);
    FakeArray received(16);
    const size_t before = vm.Outcomes(0, kReadEndBound).size();
    EXPECT_NE(natives.startRead(jni.Env(), nullptr, accepted, FakeJni::Object(&operation), nullptr,
                                JavaArray(received), 0, 16),
              0)
        << jni.pendingClass << ": " << jni.pendingMessage;
    FakeArray sent(5);
    std::copy_n("hello", 5, sent.bytes.begin());
    natives.writeB(jni.Env(), nullptr, client, JavaArray(sent), 0, 5);
    std::vector<std::pair<jint, jint>> outcomes = vm.Outcomes(before + 1, kReadEndBound);
    ASSERT_EQ(outcomes.size(), before + 1);
    EXPECT_EQ(outcomes.back(), std::make_pair(jint{0}, jint{5}));
    EXPECT_EQ(std::string(received.bytes.begin(), received.bytes.begin() + 5), "hello");

    EXPECT_NE(natives.startRead(jni.Env(), nullptr, accepted, FakeJni::Object(&operation), nullptr,
                                JavaArray(received), 0, 16),
              0);
    natives.closePipe(jni.Env(), nullptr, accepted);
    outcomes = vm.Outcomes(before + 2, kReadEndBound);
    ASSERT_EQ(outcomes.size(), before + 2);
    EXPECT_EQ(outcomes.back(), std::make_pair(kOperationAborted, jint{0}));

    for (jlong pipe : {client, accepted}) {
        natives.closePipe(jni.Env(), nullptr, pipe);
        natives.release(jni.Env(), nullptr, pipe);
    }
    natives.closeServer(jni.Env(), nullptr, server);
    natives.release(jni.Env(), nullptr, server);
    EXPECT_EQ(jni.pendingClass, "") << jni.pendingMessage;
}

// One cycle as a JVM runs it: load and JNI_OnLoad; pipes used on a thread that ends before the
// unload; on the worker, which outlives it, an open of a name nobody serves, which fails, an
// accept that waits and a read that a close ends; JNI_OnUnload and unload. The library must
// leave the process then, although the worker waited in it (glibc keeps a library loaded while
// a thread lives whose thread-local objects of the library await their destructors), and
// must give the signal it ends blocking calls with back.
void RunCycle(Worker& worker, int cycle) {
    std::string error;
    std::unique_ptr<LoadedLibrary> library = LoadedLibrary::Load(error);
    ASSERT_NE(library, nullptr) << error;
    Natives natives{};
    ResolveNatives(*library, natives);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    FakeVm vm;
    ASSERT_GE(natives.onLoad(vm.Vm(), nullptr), JNI_VERSION_1_4);

    esktest::RunOnThreadThatEnds([&] { UsePipes(natives, cycle); });

    FakeString missing(PipeName(cycle) + u"-missing");
    jlong missingClient = -1;
    std::string missingException;
    worker.Run([&] {
        FakeJni jni;
        missingClient = natives.createStreamPipe(jni.Env(), nullptr, JavaString(missing), 0, 0);
        missingException = jni.pendingClass;
    });
    EXPECT_EQ(missingClient, 0);
    EXPECT_EQ(missingException, kNoSuchPipe);

    BlockedReadEndsAtClose(worker, natives, cycle);
    EngineReadsReachJava(vm, natives, cycle);
    EXPECT_GE(vm.Attaches(), 1) << "no service thread attached to deliver";

    natives.onUnload(vm.Vm(), nullptr);
    // The unload waited for the service threads, which detached as they ended.
    EXPECT_EQ(vm.Attached(), 0u) << "a service thread is still attached";
    EXPECT_EQ(vm.GlobalRefs(), 0) << "a delivered operation kept a global reference";
    library.reset();
    ASSERT_FALSE(esktest::LibraryInProcess()) << "the loader kept the library";
    const esktest::InterruptHandler handler = esktest::CallInterruptHandler(nullptr);
    ASSERT_TRUE(handler == esktest::InterruptHandler::kDefault ||
                handler == esktest::InterruptHandler::kNoSignal)
        << "the unloaded library left a handler for its interrupt signal ("
        << static_cast<int>(handler) << ")";
}

TEST(OnLoadTest, LoadUseUnloadCyclesLeaveTheProcessResourcesAsTheyWere) {
    Worker worker;
    const std::vector<esktest::ResourceMeasure> measures = esktest::ResourceMeasures();
    std::vector<int64_t> before;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (cycle == kWarmUpCycles) {
            for (const esktest::ResourceMeasure& measure : measures) {
                before.push_back(measure.measure());
            }
        }
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        RunCycle(worker, cycle);
        if (HasFailure()) {
            return;
        }
    }
    for (size_t i = 0; i < measures.size(); ++i) {
        SCOPED_TRACE(measures[i].name);
        const int64_t after = measures[i].measure();
        EXPECT_LE(after - before[i], measures[i].allowedGrowth)
            << "before " << before[i] << ", after " << kCycles - kWarmUpCycles << " more cycles "
            << after;
    }
}

// With no thread-local slot left, the library cannot set up its per-thread state: the load
// fails (the loader refuses the library, or JNI_OnLoad returns JNI_ERR, which a JVM turns into
// an UnsatisfiedLinkError), and once slots are free again the library loads and works.
TEST(OnLoadTest, ALoadWithoutAThreadSlotFailsAndALaterLoadWorks) {
    {
        esktest::SlotExhaustion exhausted;
        std::string error;
        std::unique_ptr<LoadedLibrary> library = LoadedLibrary::Load(error);
        if (library == nullptr) {
            EXPECT_NE(error, "");
        } else {
            auto onLoad =
                reinterpret_cast<jint(JNICALL*)(JavaVM*, void*)>(library->Symbol("JNI_OnLoad"));
            ASSERT_NE(onLoad, nullptr);
            FakeVm vm;
            EXPECT_EQ(onLoad(vm.Vm(), nullptr), JNI_ERR);
        }
    }
    Worker worker;
    RunCycle(worker, 0);
}

}  // namespace
