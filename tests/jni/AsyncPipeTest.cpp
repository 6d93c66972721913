// The exports of AsyncPipe driven through a fake JNI environment over real pipes: a start that
// fails leaves its exception and nothing else behind, an array write goes from a copy made at
// the start, and a failure's exception is the one the blocking call throws.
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
void Java_quenbry_pipes_impl_AsyncPipe_doAttach(JNIEnv*, jclass, jlong);
jlong Java_quenbry_pipes_impl_AsyncPipe_doStartRead(JNIEnv*, jclass, jlong, jobject, jobject,
                                                    jbyteArray, jint, jint);
jlong Java_quenbry_pipes_impl_AsyncPipe_doStartWrite(JNIEnv*, jclass, jlong, jobject, jobject,
                                                     jbyteArray, jint, jint);
void Java_quenbry_pipes_impl_AsyncPipe_doRaise(JNIEnv*, jclass, jboolean, jint);
jint Java_quenbry_pipes_impl_Pipe_doReadB(JNIEnv*, jclass, jlong, jbyteArray, jint, jint);
void Java_quenbry_pipes_impl_Pipe_doWriteB(JNIEnv*, jclass, jlong, jbyteArray, jint, jint);
void Java_quenbry_pipes_impl_Pipe_doClose(JNIEnv*, jclass, jlong);
jlong Java_quenbry_pipes_impl_PipeServer_doAccept(JNIEnv*, jclass, jlong);
void Java_quenbry_pipes_impl_PipeServer_doClose(JNIEnv*, jclass, jlong);
jlong Java_quenbry_pipes_impl_PipeFactory_doCreateStreamPipe(JNIEnv*, jclass, jstring, jint, jint);
jlong Java_quenbry_pipes_impl_PipeFactory_doCreateStreamServer(JNIEnv*, jclass, jstring, jint,
                                                               jint);
void Java_quenbry_pipes_impl_PipeBase_release(JNIEnv*, jclass, jlong);
}

namespace {

using esktest::FakeArray;
using esktest::FakeBuffer;
using esktest::FakeJni;
using esktest::FakeObject;

constexpr auto kBound = std::chrono::seconds(30);

jstring JavaString(esktest::FakeString& string) { return reinterpret_cast<jstring>(&string); }
jbyteArray JavaArray(FakeArray& array) { return reinterpret_cast<jbyteArray>(&array); }

// A connection over a real pipe whose accepted end may go through the engine; the service
// threads deliver to a fake virtual machine, and are stopped (and detached) at the end.
class AsyncPipeTest : public ::testing::Test {
protected:
    AsyncPipeTest() {
        eskfoundation::jni::UseEngineThreadsWith(vm_.Vm());
        vm_.Observe(jni_);
        static int counter = 0;
        const std::string path = "\\\\.\\pipe\\qp-jni-async-" +
                                 std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(counter++);
        name_.text.assign(path.begin(), path.end());
        server_ = Java_quenbry_pipes_impl_PipeFactory_doCreateStreamServer(
            jni_.Env(), nullptr, JavaString(name_), 4096, 4096);
        client_ = Java_quenbry_pipes_impl_PipeFactory_doCreateStreamPipe(jni_.Env(), nullptr,
                                                                         JavaString(name_), 0, 0);
        accepted_ = Java_quenbry_pipes_impl_PipeServer_doAccept(jni_.Env(), nullptr, server_);
    }
    ~AsyncPipeTest() override {
        for (jlong pipe : {client_, accepted_}) {
            Java_quenbry_pipes_impl_Pipe_doClose(jni_.Env(), nullptr, pipe);
        }
        // Every operation has reported by now: the close ended those still pending.
        eskfoundation::jni::StopEngineThreads();
        for (jlong pipe : {client_, accepted_}) {
            Java_quenbry_pipes_impl_PipeBase_release(jni_.Env(), nullptr, pipe);
        }
        Java_quenbry_pipes_impl_PipeServer_doClose(jni_.Env(), nullptr, server_);
        Java_quenbry_pipes_impl_PipeBase_release(jni_.Env(), nullptr, server_);
        EXPECT_EQ(vm_.Attached(), 0u);
        EXPECT_EQ(vm_.GlobalRefs(), 0);
    }

    void Attach() {
        Java_quenbry_pipes_impl_AsyncPipe_doAttach(jni_.Env(), nullptr, accepted_);
        ASSERT_EQ(jni_.pendingClass, "") << jni_.pendingMessage;
    }

    esktest::FakeVm vm_;
    FakeJni jni_;
    esktest::FakeString name_{u""};
    jlong server_ = 0;
    jlong client_ = 0;
    jlong accepted_ = 0;
};

// A start refused for its arguments, or before the attach (the first row; the attach lasts),
// returns 0 with the exception pending and keeps no reference: no outcome will come.
TEST_F(AsyncPipeTest, ARefusedStartLeavesItsExceptionAndNothingElse) {
    FakeObject operation(esktest::Kind::kObject);
    FakeArray array(8);
    FakeBuffer heap(8, false);
    FakeBuffer direct(8, true);
    const struct {
        const char* why;
        bool attach;
        bool withOperation;
        jobject buffer;
        FakeArray* array;
        jint offset;
        jint length;
        const char* exception;
    } rows[] = {
        {"a pipe not tied to the engine", false, true, nullptr, &array, 0, 8,
         "java/io/IOException"},
        {"no operation object", true, false, nullptr, &array, 0, 8,
         "java/lang/NullPointerException"},
        {"a range past the array", true, true, nullptr, &array, 4, 5,
         "java/lang/IndexOutOfBoundsException"},
        {"a negative length", true, true, nullptr, &array, 0, -1,
         "java/lang/IndexOutOfBoundsException"},
        {"a buffer that is not direct", true, true, FakeJni::Object(&heap), nullptr, 0, 8,
         "java/lang/IllegalArgumentException"},
        {"a range past the direct buffer", true, true, FakeJni::Object(&direct), nullptr, 1, 8,
         "java/lang/IndexOutOfBoundsException"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        if (row.attach) {
            Attach();
        }
        for (bool read : {true, false}) {
            SCOPED_TRACE(read ? "read" : "write");
            auto start = read ? &Java_quenbry_pipes_impl_AsyncPipe_doStartRead
                              : &Java_quenbry_pipes_impl_AsyncPipe_doStartWrite;
            const jlong record = start(
                jni_.Env(), nullptr, accepted_,
                row.withOperation ? FakeJni::Object(&operation) : nullptr, row.buffer,
                row.array != nullptr ? JavaArray(*row.array) : nullptr, row.offset, row.length);
            EXPECT_EQ(record, 0);
            EXPECT_EQ(jni_.pendingClass, row.exception) << jni_.pendingMessage;
            jni_.pendingClass.clear();
            EXPECT_EQ(vm_.GlobalRefs(), 0);
        }
    }
    EXPECT_EQ(vm_.Outcomes(0, kBound).size(), 0u);
}

// The bytes of an array write are copied when it starts: what the array holds later does not
// reach the peer.
TEST_F(AsyncPipeTest, AnArrayWriteSendsTheBytesItStartedWith) {
    Attach();
    FakeObject operation(esktest::Kind::kObject);
    FakeArray sent(5);
    std::copy_n("hello", 5, sent.bytes.begin());
    EXPECT_NE(Java_quenbry_pipes_impl_AsyncPipe_doStartWrite(jni_.Env(), nullptr, accepted_,
                                                             FakeJni::Object(&operation), nullptr,
                                                             JavaArray(sent), 0, 5),
              0)
        << jni_.pendingClass;
    std::fill(sent.bytes.begin(), sent.bytes.end(), 'x');
    FakeArray received(16);
    EXPECT_EQ(Java_quenbry_pipes_impl_Pipe_doReadB(jni_.Env(), nullptr, client_,
                                                   JavaArray(received), 0, 16),
              5);
    EXPECT_EQ(std::string(received.bytes.begin(), received.bytes.begin() + 5), "hello");
    const auto outcomes = vm_.Outcomes(1, kBound);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], std::make_pair(jint{0}, jint{5}));
}

// The exception for an outcome's error is the blocking write's for the same failure.
TEST_F(AsyncPipeTest, AFailuresExceptionIsTheBlockingCallsOne) {
    Attach();
    Java_quenbry_pipes_impl_Pipe_doClose(jni_.Env(), nullptr, client_);
    FakeArray one(1);
    Java_quenbry_pipes_impl_Pipe_doWriteB(jni_.Env(), nullptr, accepted_, JavaArray(one), 0, 1);
    const std::string blockingClass = jni_.pendingClass;
    const std::string blockingMessage = jni_.pendingMessage;
    ASSERT_NE(blockingClass, "");
    jni_.pendingClass.clear();

    FakeObject operation(esktest::Kind::kObject);
    ASSERT_NE(Java_quenbry_pipes_impl_AsyncPipe_doStartWrite(jni_.Env(), nullptr, accepted_,
                                                             FakeJni::Object(&operation), nullptr,
                                                             JavaArray(one), 0, 1),
              0);
    const auto outcomes = vm_.Outcomes(1, kBound);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_NE(outcomes[0].first, 0);
    Java_quenbry_pipes_impl_AsyncPipe_doRaise(jni_.Env(), nullptr, JNI_TRUE, outcomes[0].first);
    EXPECT_EQ(jni_.pendingClass, blockingClass);
    EXPECT_EQ(jni_.pendingMessage, blockingMessage);
}

}  // namespace
