// The exports of AsyncAccept driven through a fake JNI environment over real pipes: a refused
// start keeps nothing, an accepted connection reaches Java as a handle that works, and a cancel
// or a close of the server ends a waiting accept once.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "FakeJni.h"
#include "FakeVm.h"
#include "jni/EngineThreads.h"

extern "C" {
jlong Java_quenbry_pipes_impl_AsyncAccept_doStart(JNIEnv*, jclass, jlong, jobject);
jboolean Java_quenbry_pipes_impl_AsyncAccept_doCancel(JNIEnv*, jclass, jlong, jlong);
jint Java_quenbry_pipes_impl_Pipe_doReadB(JNIEnv*, jclass, jlong, jbyteArray, jint, jint);
void Java_quenbry_pipes_impl_Pipe_doWriteB(JNIEnv*, jclass, jlong, jbyteArray, jint, jint);
void Java_quenbry_pipes_impl_Pipe_doClose(JNIEnv*, jclass, jlong);
void Java_quenbry_pipes_impl_PipeServer_doClose(JNIEnv*, jclass, jlong);
jlong Java_quenbry_pipes_impl_PipeFactory_doCreateStreamPipe(JNIEnv*, jclass, jstring, jint, jint);
jlong Java_quenbry_pipes_impl_PipeFactory_doCreateStreamServer(JNIEnv*, jclass, jstring, jint,
                                                               jint);
void Java_quenbry_pipes_impl_PipeBase_release(JNIEnv*, jclass, jlong);
}

namespace {

using esktest::FakeArray;
using esktest::FakeJni;
using esktest::FakeObject;

constexpr auto kBound = std::chrono::seconds(30);
constexpr jint kAborted = ERROR_OPERATION_ABORTED;

jstring JavaString(esktest::FakeString& string) { return reinterpret_cast<jstring>(&string); }
jbyteArray JavaArray(FakeArray& array) { return reinterpret_cast<jbyteArray>(&array); }

// A server whose accepts go through the engine; the service threads deliver to a fake virtual
// machine and are stopped (and detached) at the end.
class AsyncAcceptTest : public ::testing::Test {
protected:
    AsyncAcceptTest() {
        eskfoundation::jni::UseEngineThreadsWith(vm_.Vm());
        vm_.Observe(jni_);
        static int counter = 0;
        const std::string path = "\\\\.\\pipe\\qp-jni-accept-" +
                                 std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(counter++);
        name_.text.assign(path.begin(), path.end());
        server_ = Java_quenbry_pipes_impl_PipeFactory_doCreateStreamServer(
            jni_.Env(), nullptr, JavaString(name_), 4096, 4096);
    }
    ~AsyncAcceptTest() override {
        Java_quenbry_pipes_impl_PipeServer_doClose(jni_.Env(), nullptr, server_);
        // Every accept has reported by now: the close ended those still waiting.
        eskfoundation::jni::StopEngineThreads();
        for (jlong pipe : pipes_) {
            Java_quenbry_pipes_impl_Pipe_doClose(jni_.Env(), nullptr, pipe);
            Java_quenbry_pipes_impl_PipeBase_release(jni_.Env(), nullptr, pipe);
        }
        Java_quenbry_pipes_impl_PipeBase_release(jni_.Env(), nullptr, server_);
        EXPECT_EQ(vm_.Attached(), 0u);
        EXPECT_EQ(vm_.GlobalRefs(), 0);
    }

    jlong Start(FakeObject* operation) {
        return Java_quenbry_pipes_impl_AsyncAccept_doStart(jni_.Env(), nullptr, server_,
                                                           FakeJni::Object(operation));
    }
    jlong Client() {
        const jlong client = Java_quenbry_pipes_impl_PipeFactory_doCreateStreamPipe(
            jni_.Env(), nullptr, JavaString(name_), 0, 0);
        pipes_.push_back(client);
        return client;
    }

    esktest::FakeVm vm_;
    FakeJni jni_;
    esktest::FakeString name_{u""};
    jlong server_ = 0;
    // Closed and released at the end.
    std::vector<jlong> pipes_;
};

// A start without an operation, or on a closed server, returns 0 with the exception pending
// and keeps no reference: no outcome will come.
TEST_F(AsyncAcceptTest, ARefusedStartLeavesItsExceptionAndNothingElse) {
    EXPECT_EQ(Start(nullptr), 0);
    EXPECT_EQ(jni_.pendingClass, "java/lang/NullPointerException");
    jni_.pendingClass.clear();
    EXPECT_EQ(vm_.GlobalRefs(), 0);

    Java_quenbry_pipes_impl_PipeServer_doClose(jni_.Env(), nullptr, server_);
    FakeObject operation(esktest::Kind::kObject);
    EXPECT_EQ(Start(&operation), 0);
    EXPECT_NE(jni_.pendingClass, "");
    EXPECT_EQ(jni_.pendingMessage, "IEskPipeServer already closed");
    jni_.pendingClass.clear();
    EXPECT_EQ(vm_.GlobalRefs(), 0);
    EXPECT_EQ(vm_.Accepts(1, std::chrono::seconds(0)).size(), 0u);
}

// The client's connection reaches Java as a handle of a pipe that works; a cancelled accept
// and one that the server's close ends report ERROR_OPERATION_ABORTED without a handle, and
// each accept reports once.
TEST_F(AsyncAcceptTest, EachAcceptReportsOnceWithAWorkingConnectionOrAborted) {
    FakeObject first(esktest::Kind::kObject);
    ASSERT_NE(Start(&first), 0) << jni_.pendingClass << " " << jni_.pendingMessage;
    const jlong client = Client();
    auto accepts = vm_.Accepts(1, kBound);
    ASSERT_EQ(accepts.size(), 1u);
    EXPECT_EQ(accepts[0].first, 0);
    const jlong accepted = accepts[0].second;
    ASSERT_NE(accepted, 0);
    pipes_.push_back(accepted);
    FakeArray word(4);
    std::copy_n("ping", 4, word.bytes.begin());
    Java_quenbry_pipes_impl_Pipe_doWriteB(jni_.Env(), nullptr, client, JavaArray(word), 0, 4);
    FakeArray received(8);
    ASSERT_EQ(Java_quenbry_pipes_impl_Pipe_doReadB(jni_.Env(), nullptr, accepted,
                                                   JavaArray(received), 0, 8),
              4);
    EXPECT_EQ(std::string(received.bytes.begin(), received.bytes.begin() + 4), "ping");

    FakeObject cancelled(esktest::Kind::kObject);
    const jlong record = Start(&cancelled);
    ASSERT_NE(record, 0);
    EXPECT_EQ(Java_quenbry_pipes_impl_AsyncAccept_doCancel(jni_.Env(), nullptr, server_, record),
              JNI_TRUE);
    accepts = vm_.Accepts(2, kBound);
    ASSERT_EQ(accepts.size(), 2u);
    EXPECT_EQ(accepts[1], std::make_pair(kAborted, jlong{0}));

    FakeObject closed(esktest::Kind::kObject);
    ASSERT_NE(Start(&closed), 0);
    Java_quenbry_pipes_impl_PipeServer_doClose(jni_.Env(), nullptr, server_);
    accepts = vm_.Accepts(3, kBound);
    ASSERT_EQ(accepts.size(), 3u);
    EXPECT_EQ(accepts[2], std::make_pair(kAborted, jlong{0}));
    EXPECT_EQ(vm_.Accepts(4, std::chrono::seconds(0)).size(), 3u);
}

}  // namespace
