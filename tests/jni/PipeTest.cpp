// The exports of Pipe, PipeServer and PipeBase driven through a fake JNI environment and fake
// pipe objects: the order of checks, reads and writes, and what a handle owns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "FakeJni.h"
#include "FakePipes.h"
#include "jni/TransferBuffer.h"
#include "tests/support/Platform.h"

// A negative transfer length asks for a block no heap can give; the sanitizers must then return
// null as the plain runtime does instead of stopping the process.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
// ThreadSanitizer asks for its options through a function of its own, so the setting has to be
// given once more under this name.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

extern "C" {
// These declarations are kept by hand. C linkage leaves the parameter types out of the symbol
// name, so a signature that differs from the library's definition still links and goes wrong only
// when it is called: change both together.
jint Java_quenbry_pipes_impl_Pipe_doRead(JNIEnv*, jclass, jlong, jobject, jint, jint);
jint Java_quenbry_pipes_impl_Pipe_doWrite(JNIEnv*, jclass, jlong, jobject, jint, jint);
jint Java_quenbry_pipes_impl_Pipe_doReadB(JNIEnv*, jclass, jlong, jbyteArray, jint, jint);
void Java_quenbry_pipes_impl_Pipe_doWriteB(JNIEnv*, jclass, jlong, jbyteArray, jint, jint);
jint Java_quenbry_pipes_impl_Pipe_doGetTimeout(JNIEnv*, jclass, jlong);
void Java_quenbry_pipes_impl_Pipe_doSetTimeout(JNIEnv*, jclass, jlong, jint);
jstring Java_quenbry_pipes_impl_Pipe_getName(JNIEnv*, jclass, jlong);
void Java_quenbry_pipes_impl_Pipe_doFlush(JNIEnv*, jclass, jlong);
void Java_quenbry_pipes_impl_Pipe_doClose(JNIEnv*, jclass, jlong);
jint Java_quenbry_pipes_impl_Pipe_doAvailable(JNIEnv*, jclass, jlong);
jlong Java_quenbry_pipes_impl_PipeServer_doAccept(JNIEnv*, jclass, jlong);
jstring Java_quenbry_pipes_impl_PipeServer_getName(JNIEnv*, jclass, jlong);
void Java_quenbry_pipes_impl_PipeServer_doClose(JNIEnv*, jclass, jlong);
jlong Java_quenbry_pipes_impl_PipeFactory_doCreateMessagePipe(JNIEnv*, jclass, jstring);
jlong Java_quenbry_pipes_impl_PipeFactory_doCreateStreamPipe(JNIEnv*, jclass, jstring, jint, jint);
jlong Java_quenbry_pipes_impl_PipeFactory_doCreateMessageServer(JNIEnv*, jclass, jstring, jint,
                                                                jint);
jlong Java_quenbry_pipes_impl_PipeFactory_doCreateStreamServer(JNIEnv*, jclass, jstring, jint,
                                                               jint);
void Java_quenbry_pipes_impl_PipeBase_release(JNIEnv*, jclass, jlong);
}

namespace {

using esktest::FakeArray;
using esktest::FakeBuffer;
using esktest::FakeJni;
using esktest::FakePipe;

// The pipe writes its operations into the call log of the fake environment. One list therefore
// shows how JNI calls and pipe operations interleave, which is how the tests check their order.
class PipeTest : public ::testing::Test {
protected:
    // The initializers depend on the order of the members: the log in `jni` has to exist before
    // the pipe is given its address, and the handle is made from the pipe.
    PipeTest()
        : pipe(new FakePipe(&jni.calls, u"\\\\.\\pipe\\fake")), handle(esktest::HandleOf(pipe)) {}
    // Gives back the reference that the handle stands for. The pipe logs its own destruction, so
    // this has to run while `jni` still exists; a destructor's body runs before the members go.
    ~PipeTest() override { Java_quenbry_pipes_impl_PipeBase_release(jni.Env(), nullptr, handle); }

    // The log and the pending exception stay until a test clears them, so a test that makes
    // several calls resets what it is about to compare.
    FakeJni jni;
    // Borrowed: the reference belongs to `handle`, and a test must neither release nor delete the
    // pipe through this pointer.
    FakePipe* pipe;
    jlong handle;
};

// The fake environment takes the reference for the address of the FakeArray itself, so the array
// has to outlive the call it is passed to.
jbyteArray ArrayOf(FakeArray* array) { return reinterpret_cast<jbyteArray>(array); }

TEST_F(PipeTest, DoReadBChecksTheRangeBeforeReadingSoNoBytesAreLost) {
    pipe->incoming.push_back("abcdef");
    FakeArray array(10);
    // 5 + 6 is 11, one more than the 10 bytes of the array, while the message of 6 bytes would be
    // there to read.
    EXPECT_EQ(-1, Java_quenbry_pipes_impl_Pipe_doReadB(jni.Env(), nullptr, handle, ArrayOf(&array),
                                                       5, 6));
    EXPECT_EQ("java/lang/ArrayIndexOutOfBoundsException", jni.pendingClass);
    EXPECT_EQ("Range [5, 5 + 6) out of bounds for length 10", jni.pendingMessage);
    // No "Read" entry stands in the log. A read made before the check would have taken the message
    // off the pipe with nowhere to put it.
    EXPECT_EQ((std::vector<std::string>{"GetArrayLength", "ExceptionOccurred",
                                        "FindClass java/lang/ArrayIndexOutOfBoundsException",
                                        "ThrowNew java/lang/ArrayIndexOutOfBoundsException Range "
                                        "[5, 5 + 6) out of bounds for length 10",
                                        "DeleteLocalRef java/lang/ArrayIndexOutOfBoundsException"}),
              jni.calls);
    ASSERT_EQ(1u, pipe->incoming.size());
    EXPECT_EQ("abcdef", pipe->incoming.front());

    jni.calls.clear();
    jni.pendingClass.clear();
    // 4 + 6 is exactly 10, so the same length is accepted one byte further down. The bytes land at
    // indexes 4 to 9, which the checks of the first and the last one confirm.
    EXPECT_EQ(
        6, Java_quenbry_pipes_impl_Pipe_doReadB(jni.Env(), nullptr, handle, ArrayOf(&array), 4, 6));
    EXPECT_EQ((std::vector<std::string>{"GetArrayLength", "Read 6", "SetByteArrayRegion 4 6"}),
              jni.calls);
    EXPECT_EQ('a', array.bytes[4]);
    EXPECT_EQ('f', array.bytes[9]);
    // End of stream gives -1 and copies nothing.
    jni.calls.clear();
    // The one queued message has been taken, so the fake now reports the end of the stream.
    EXPECT_EQ(-1, Java_quenbry_pipes_impl_Pipe_doReadB(jni.Env(), nullptr, handle, ArrayOf(&array),
                                                       0, 4));
    EXPECT_EQ((std::vector<std::string>{"GetArrayLength", "Read 4"}), jni.calls);
}

TEST_F(PipeTest, DoReadBTakesTheBufferAndTheCastBeforeTheRangeCheck) {
    FakeArray array(4);
    // Length -1 would fail the range check as well. "Out of memory" in place of an index exception
    // shows that the transfer buffer is asked for first.
    EXPECT_EQ(-1, Java_quenbry_pipes_impl_Pipe_doReadB(jni.Env(), nullptr, handle, ArrayOf(&array),
                                                       0, -1));
    EXPECT_EQ("java/io/IOException", jni.pendingClass);
    EXPECT_EQ("Out of memory", jni.pendingMessage);

    std::vector<std::string> log;
    // A server is a valid object but no pipe, and the range 3 + 9 is also outside the 4 bytes of
    // the array. With both wrong, the exception tells which check comes first: the cast.
    auto* server = new esktest::FakeServer(&log);
    FakeJni other;
    EXPECT_EQ(-1, Java_quenbry_pipes_impl_Pipe_doReadB(
                      other.Env(), nullptr, esktest::HandleOf(server), ArrayOf(&array), 3, 9));
    EXPECT_EQ("java/io/IOException", other.pendingClass);
    // The message is matched in two parts, which leaves the name of the source type between the
    // brackets unchecked.
    EXPECT_NE(std::string::npos, other.pendingMessage.find("Cannot cast <"));
    EXPECT_NE(std::string::npos,
              other.pendingMessage.find("> to <eskfoundation::io::IEskNamedPipe>"));
    // The handle was only lent to the call, so the reference that came from `new` is dropped here.
    eskfoundation::Release(server);
}

TEST_F(PipeTest, DirectTransfersStayInsideTheBufferCapacity) {
    pipe->incoming.push_back("01234567");
    pipe->incoming.push_back("left");
    FakeBuffer buffer(16, true);
    jobject object = FakeJni::Object(&buffer);
    // 8 + 9 is 17, one past the capacity of 16.
    EXPECT_EQ(-1, Java_quenbry_pipes_impl_Pipe_doRead(jni.Env(), nullptr, handle, object, 8, 9));
    EXPECT_EQ("java/lang/IndexOutOfBoundsException", jni.pendingClass);
    // The end, -1 + 2 = 1, would lie inside the buffer, so a check of the end alone would let this
    // through; the negative offset has to be refused by itself.
    EXPECT_EQ(-1, Java_quenbry_pipes_impl_Pipe_doWrite(jni.Env(), nullptr, handle, object, -1, 2));
    EXPECT_EQ("", pipe->written);
    ASSERT_EQ(2u, pipe->incoming.size());

    jni.calls.clear();
    // 8 + 8 fits the capacity exactly. The log then shows the address and the capacity fetched
    // before the read and no array copy: the pipe fills the buffer's memory directly.
    EXPECT_EQ(8, Java_quenbry_pipes_impl_Pipe_doRead(jni.Env(), nullptr, handle, object, 8, 8));
    EXPECT_EQ(
        (std::vector<std::string>{"GetDirectBufferAddress", "GetDirectBufferCapacity", "Read 8"}),
        jni.calls);
    EXPECT_EQ('7', buffer.bytes[15]);

    // A buffer that is not direct has no address that native code could use. It is refused before
    // the pipe is read, so "left" is still queued afterwards.
    FakeBuffer heap(16, false);
    jni.calls.clear();
    EXPECT_EQ(-1, Java_quenbry_pipes_impl_Pipe_doRead(jni.Env(), nullptr, handle,
                                                      FakeJni::Object(&heap), 0, 4));
    EXPECT_EQ("java/lang/IllegalArgumentException", jni.pendingClass);
    EXPECT_EQ("Direct ByteBuffer required", jni.pendingMessage);
    EXPECT_EQ(1u, pipe->incoming.size()) << "the pipe was not read";
}

TEST_F(PipeTest, DoWriteBMakesOneWriteAndAShortOneFails) {
    FakeArray array(9000);
    for (size_t i = 0; i < array.bytes.size(); i++) {
        // As 7 is odd, i * 7 takes 256 different byte values before it repeats, so a copy shifted
        // by a few bytes cannot pass. The first byte expected at the pipe comes from index 100:
        // 700 modulo 256 is 188, or -68 as a signed byte.
        array.bytes[i] = static_cast<int8_t>(i * 7);
    }
    // 8193 bytes are one more than the transfer buffer holds inline, so this write goes through a
    // heap block. The range ends at 8293, well inside the 9000 bytes.
    Java_quenbry_pipes_impl_Pipe_doWriteB(jni.Env(), nullptr, handle, ArrayOf(&array), 100, 8193);
    EXPECT_TRUE(jni.pendingClass.empty()) << jni.pendingMessage;
    // GetByteArrayRegion returns nothing and reports a bad range by an exception, hence the
    // ExceptionCheck between the copy and the write.
    EXPECT_EQ(
        (std::vector<std::string>{"GetByteArrayRegion 100 8193", "ExceptionCheck", "Write 8193"}),
        jni.calls);
    ASSERT_EQ(8193u, pipe->written.size());
    for (size_t i = 0; i < 8193; i++) {
        ASSERT_EQ(static_cast<char>((i + 100) * 7), pipe->written[i]) << i;
    }

    // On a message pipe a second write would be a second message: a short one is a failure.
    const struct {
        // The most bytes the fake pipe takes from one write; a smaller number than the length
        // makes the write a short one.
        size_t maxWrite;
        jint length;
        // An empty text stands for success, and the loop then expects no exception class either.
        const char* message;
        const char* why;
    } rows[] = {
        {3000, 8193, "WriteFile() wrote 3000 of 8193 bytes", "a part taken, the rest not sent"},
        {0, 4, "WriteFile() wrote 0 of 4 bytes", "nothing taken, no retry for ever"},
        {0, 0, "", "an empty write is one empty message, not a failure"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        pipe->maxWrite = row.maxWrite;
        pipe->written.clear();
        jni.calls.clear();
        jni.pendingClass.clear();
        jni.pendingMessage.clear();
        Java_quenbry_pipes_impl_Pipe_doWriteB(jni.Env(), nullptr, handle, ArrayOf(&array), 0,
                                              row.length);
        EXPECT_EQ(row.message, jni.pendingMessage);
        EXPECT_EQ(row.message[0] != 0 ? "java/io/IOException" : "", jni.pendingClass);
        // The full length is asked for once. In the row that takes nothing, a retry would log
        // "Write 4" a second time and fail here.
        EXPECT_EQ(1, std::count(jni.calls.begin(), jni.calls.end(),
                                "Write " + std::to_string(row.length)));
    }
}

TEST_F(PipeTest, AMessageLongerThanTheArrayArrivesPieceByPieceWithNothingLost) {
    std::string message;
    for (int i = 0; i < 100; i++) {
        // The hundred bytes all differ, so a part stored at the wrong offset or delivered twice
        // shows in the final comparison.
        message.push_back(static_cast<char>('!' + i));
    }
    pipe->incoming.push_back(message);
    // An empty message between two others: its read has to return 0, which Java must be able to
    // tell from -1, the end of the stream.
    pipe->incoming.push_back("");
    pipe->incoming.push_back("two");
    FakeArray array(100);
    // Ten reads of 10 bytes, at offsets 0 to 90, put the message together in the array. The read
    // at 90 takes the last bytes and leaves nothing behind, so it alone raises no exception.
    for (jint offset = 0; offset < 100; offset += 10) {
        SCOPED_TRACE(offset);
        jni.calls.clear();
        // The exception of the part before is still recorded here, and the last part could not be
        // seen to raise none.
        jni.pendingClass.clear();
        EXPECT_EQ(10, Java_quenbry_pipes_impl_Pipe_doReadB(jni.Env(), nullptr, handle,
                                                           ArrayOf(&array), offset, 10));
        // Every part but the last leaves the dedicated exception pending, after its bytes.
        if (offset < 90) {
            EXPECT_EQ("quenbry/pipes/impl/MoreDataException", jni.pendingClass);
            const auto copy = std::find(jni.calls.begin(), jni.calls.end(),
                                        "SetByteArrayRegion " + std::to_string(offset) + " 10");
            const auto lookup = std::find(jni.calls.begin(), jni.calls.end(),
                                          "FindClass quenbry/pipes/impl/MoreDataException");
            // A copy missing from the log gives end(), which is not less than the lookup, so this
            // catches it too. A missing lookup would pass here and is caught by the next check.
            EXPECT_TRUE(copy < lookup) << "the part is stored before the exception is raised";
            EXPECT_NE(jni.calls.end(), lookup);
        } else {
            EXPECT_EQ("", jni.pendingClass);
        }
    }
    EXPECT_EQ(message, std::string(array.bytes.begin(), array.bytes.end()));

    jni.pendingClass.clear();
    EXPECT_EQ(
        0, Java_quenbry_pipes_impl_Pipe_doReadB(jni.Env(), nullptr, handle, ArrayOf(&array), 0, 10))
        << "an empty message";
    EXPECT_EQ(3, Java_quenbry_pipes_impl_Pipe_doReadB(jni.Env(), nullptr, handle, ArrayOf(&array),
                                                      0, 10));
    EXPECT_EQ(-1, Java_quenbry_pipes_impl_Pipe_doReadB(jni.Env(), nullptr, handle, ArrayOf(&array),
                                                       0, 10))
        << "the end of the stream";
    EXPECT_EQ("", jni.pendingClass);
    // Without the flag set below, this queued message would make the read return 0, so -1 can come
    // only from the cancellation.
    pipe->incoming.push_back("");
    pipe->cancelledByClose = true;
    EXPECT_EQ(-1, Java_quenbry_pipes_impl_Pipe_doReadB(jni.Env(), nullptr, handle, ArrayOf(&array),
                                                       0, 10))
        << "a read that a close cancelled ends too, though a message waits";
    pipe->cancelledByClose = false;
    // The cancelled read did not have to consume the message, so the queue is emptied to give the
    // direct reads a known start.
    pipe->incoming.clear();

    // The direct read keeps the part in the buffer's own memory.
    pipe->incoming.push_back("abcdefgh");
    pipe->incoming.push_back("");
    FakeBuffer buffer(8, true);
    jobject object = FakeJni::Object(&buffer);
    // Five of the 8 bytes are stored and returned with the exception pending. The next read
    // continues at offset 5 and takes the other three, which completes the message without an
    // exception.
    EXPECT_EQ(5, Java_quenbry_pipes_impl_Pipe_doRead(jni.Env(), nullptr, handle, object, 0, 5));
    EXPECT_EQ("quenbry/pipes/impl/MoreDataException", jni.pendingClass);
    jni.pendingClass.clear();
    EXPECT_EQ(3, Java_quenbry_pipes_impl_Pipe_doRead(jni.Env(), nullptr, handle, object, 5, 3));
    EXPECT_EQ("abcdefgh", std::string(buffer.bytes.begin(), buffer.bytes.end()));
    EXPECT_EQ(0, Java_quenbry_pipes_impl_Pipe_doRead(jni.Env(), nullptr, handle, object, 0, 8));
    EXPECT_EQ(-1, Java_quenbry_pipes_impl_Pipe_doRead(jni.Env(), nullptr, handle, object, 0, 8));
    EXPECT_EQ("", jni.pendingClass);
}

// With a Java layer of the peer classes alone, the first part of a longer message still reaches
// the array, and the read fails with the IOException of the system's failure.
TEST_F(PipeTest, APartialReadWithoutTheLibrarysClassIsAnIOExceptionAfterItsBytes) {
    // From here on the fake fails the lookup of classes whose names start with this prefix, as in
    // a virtual machine that lacks them.
    jni.missingClassPrefix = "quenbry/";
    pipe->incoming.push_back("abcdefgh");
    FakeArray array(4);
    // The count is still returned although an exception is pending: 4 of the 8 bytes were stored.
    EXPECT_EQ(
        4, Java_quenbry_pipes_impl_Pipe_doReadB(jni.Env(), nullptr, handle, ArrayOf(&array), 0, 4));
    EXPECT_EQ("java/io/IOException", jni.pendingClass);
    // rfind with position 0 matches at the start of the text or not at all, so this is a test for
    // a prefix; what follows the code is left open.
    EXPECT_EQ(0u, jni.pendingMessage.rfind("ReadFile() failed <234: ", 0)) << jni.pendingMessage;
    EXPECT_EQ("abcd", std::string(array.bytes.begin(), array.bytes.end()));
    const auto lookup = std::find(jni.calls.begin(), jni.calls.end(),
                                  "FindClass quenbry/pipes/impl/MoreDataException");
    // Guards the range below, which reads five entries from the lookup on. If the lookup is not in
    // the log, the distance is 0 and the test stops here.
    ASSERT_LE(5, jni.calls.end() - lookup);
    // The failed lookup leaves an exception of its own, and JNI does not allow FindClass while one
    // is pending. ExceptionClear therefore has to come before the second lookup.
    EXPECT_EQ((std::vector<std::string>{"FindClass quenbry/pipes/impl/MoreDataException",
                                        "ExceptionOccurred", "DeleteLocalRef throwable",
                                        "ExceptionClear", "FindClass java/io/IOException"}),
              std::vector<std::string>(lookup, lookup + 5));
}

TEST_F(PipeTest, DoWriteBOutsideTheArrayWritesNothingAndLeavesTheExceptionPending) {
    FakeArray array(10);
    Java_quenbry_pipes_impl_Pipe_doWriteB(jni.Env(), nullptr, handle, ArrayOf(&array), 5, 6);
    EXPECT_EQ("java/lang/ArrayIndexOutOfBoundsException", jni.pendingClass);
    // 5 + 6 exceeds the 10 bytes. Unlike the read, the write has no range check of its own and
    // relies on GetByteArrayRegion; after the check nothing more is called, so the exception that
    // Java sees is the one the copy raised.
    EXPECT_EQ((std::vector<std::string>{"GetByteArrayRegion 5 6", "ExceptionCheck"}), jni.calls);
    EXPECT_EQ("", pipe->written);
}

// The pipe's count reaches Java as a jint: what lies beyond its range is cut to the largest.
TEST_F(PipeTest, AvailableIsThePipesCountCutToAJint) {
    // The rows lie on both sides of the largest jint. Converted without the cut, 0x80000000 would
    // reach Java as a negative number and 0xFFFFFFFF as -1.
    const struct {
        uint32_t count;
        jint expected;
    } rows[] = {{0, 0},
                {5, 5},
                {0x7FFFFFFFu, 0x7FFFFFFF},
                {0x80000000u, 0x7FFFFFFF},
                {0xFFFFFFFFu, 0x7FFFFFFF}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.count);
        pipe->available = row.count;
        EXPECT_EQ(row.expected,
                  Java_quenbry_pipes_impl_Pipe_doAvailable(jni.Env(), nullptr, handle));
        EXPECT_EQ("", jni.pendingClass);
    }
}

TEST_F(PipeTest, TimeoutsAreMillisecondsOutsideAndSecondsInside) {
    // 1.001 has no exact binary form, and its product with 1000.0 falls just below 1001, so the
    // truncation loses a whole millisecond; 0.25 is exact and comes back as 250. Rounding in the
    // conversion would change the first row.
    const struct {
        jint set;
        jint expected;
        const char* why;
    } rows[] = {
        {1001, 1000, "1.001 s times 1000.0 truncates to 1000"},
        {250, 250, "exact"},
        {0, 0, "no limit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        Java_quenbry_pipes_impl_Pipe_doSetTimeout(jni.Env(), nullptr, handle, row.set);
        EXPECT_EQ(row.expected,
                  Java_quenbry_pipes_impl_Pipe_doGetTimeout(jni.Env(), nullptr, handle));
    }
    // A negative timeout is refused with a RuntimeException, the class both timeout methods use,
    // and not with the IOException of the transfers.
    Java_quenbry_pipes_impl_Pipe_doSetTimeout(jni.Env(), nullptr, handle, -1);
    EXPECT_EQ("java/lang/RuntimeException", jni.pendingClass);
    EXPECT_EQ("timeout < 0", jni.pendingMessage);
}

TEST_F(PipeTest, GetNamePassesTheStoredUnitsToNewString) {
    jni.calls.clear();
    jstring name = Java_quenbry_pipes_impl_Pipe_getName(jni.Env(), nullptr, handle);
    EXPECT_NE(nullptr, name);
    EXPECT_EQ(u"\\\\.\\pipe\\fake", jni.newStringText);
    // This compares addresses, not text: NewString has to be given the characters of the pipe's
    // own string, without a copy in between.
    EXPECT_EQ(reinterpret_cast<const jchar*>(pipe->GetName()->DirectCharacters()),
              jni.newStringChars);
}

TEST(PipeServerTest, AcceptedHandlesOwnExactlyOneReference) {
    FakeJni jni;
    auto* server = new esktest::FakeServer(&jni.calls);
    const jlong serverHandle = esktest::HandleOf(server);
    const jlong accepted =
        Java_quenbry_pipes_impl_PipeServer_doAccept(jni.Env(), nullptr, serverHandle);
    ASSERT_NE(0, accepted);
    // The handle is the address of the object's IEskType interface, so it is turned back into that
    // type and no other. The pointer is borrowed and dangles after the release below.
    auto* pipe = reinterpret_cast<eskfoundation::IEskType*>(static_cast<intptr_t>(accepted));
    // With a count of 2 the release below would leave the pipe alive with no owner; the destructor
    // in the log shows that one release is enough.
    EXPECT_EQ(1, pipe->RefCount());
    Java_quenbry_pipes_impl_PipeBase_release(jni.Env(), nullptr, accepted);
    EXPECT_EQ("~FakePipe", jni.calls.back());

    // Closing does not end the object's life: the handle still reaches the server, which answers
    // with its own error, and the server is destroyed only by the release.
    server->Close();
    EXPECT_EQ(0, Java_quenbry_pipes_impl_PipeServer_doAccept(jni.Env(), nullptr, serverHandle));
    EXPECT_EQ("java/io/IOException", jni.pendingClass);
    EXPECT_EQ("IEskPipeServer already closed", jni.pendingMessage);
    Java_quenbry_pipes_impl_PipeBase_release(jni.Env(), nullptr, serverHandle);
    EXPECT_EQ("~FakeServer", jni.calls.back());
    // Releasing 0, the value of a failed create or accept, has to do nothing.
    Java_quenbry_pipes_impl_PipeBase_release(jni.Env(), nullptr, 0);
}

// The value each method returns after a translation, with its profile's class: every method
// that takes a handle given 0, every factory given a null name. Void methods return nothing, so
// they are checked for the class alone (their failure value is kNone).
TEST(ExportTest, EveryMethodReturnsItsFailureValueInItsProfilesClass) {
    // Differs from 0, 1 and -1, the values that the other rows can return for success or failure
    // here, so a void row cannot be mistaken for one of them.
    constexpr int64_t kNone = 99;
    const struct {
        const char* method;
        // The lambdas capture nothing, which lets them convert to a plain function pointer.
        int64_t (*call)(JNIEnv*);
        int64_t failure;
        const char* javaClass;
        const char* message;
    } rows[] = {
        {"Pipe.getName",
         [](JNIEnv* env) -> int64_t {
             // A name is a reference and the table compares numbers, so null becomes 0 and any
             // string 1.
             return Java_quenbry_pipes_impl_Pipe_getName(env, nullptr, 0) == nullptr ? 0 : 1;
         },
         0, "java/io/IOException", "handle is 0"},
        {"Pipe.doRead",
         [](JNIEnv* env) -> int64_t {
             // The buffer is null as well; the message about the handle shows that the handle is
             // checked first.
             return Java_quenbry_pipes_impl_Pipe_doRead(env, nullptr, 0, nullptr, 0, 1);
         },
         -1, "java/io/IOException", "handle is 0"},
        {"Pipe.doWrite",
         [](JNIEnv* env) -> int64_t {
             return Java_quenbry_pipes_impl_Pipe_doWrite(env, nullptr, 0, nullptr, 0, 1);
         },
         -1, "java/io/IOException", "handle is 0"},
        {"Pipe.doReadB",
         [](JNIEnv* env) -> int64_t {
             return Java_quenbry_pipes_impl_Pipe_doReadB(env, nullptr, 0, nullptr, 0, 1);
         },
         -1, "java/io/IOException", "handle is 0"},
        {"Pipe.doWriteB",
         [](JNIEnv* env) -> int64_t {
             // The write copies out of the array before it writes, so it gets a real array with a
             // valid range, and the handle is the one thing wrong.
             static esktest::FakeArray array(4);
             Java_quenbry_pipes_impl_Pipe_doWriteB(env, nullptr, 0, ArrayOf(&array), 0, 4);
             return kNone;
         },
         kNone, "java/io/IOException", "handle is 0"},
        {"Pipe.doAvailable",
         [](JNIEnv* env) -> int64_t {
             return Java_quenbry_pipes_impl_Pipe_doAvailable(env, nullptr, 0);
         },
         0, "java/io/IOException", "handle is 0"},
        {"Pipe.doGetTimeout",
         [](JNIEnv* env) -> int64_t {
             return Java_quenbry_pipes_impl_Pipe_doGetTimeout(env, nullptr, 0);
         },
         0, "java/lang/RuntimeException", "handle is 0"},
        {"Pipe.doSetTimeout",
         [](JNIEnv* env) -> int64_t {
             Java_quenbry_pipes_impl_Pipe_doSetTimeout(env, nullptr, 0, 5);
             return kNone;
         },
         kNone, "java/lang/RuntimeException", "handle is 0"},
        {"Pipe.doFlush",
         [](JNIEnv* env) -> int64_t {
             Java_quenbry_pipes_impl_Pipe_doFlush(env, nullptr, 0);
             return kNone;
         },
         kNone, "java/io/IOException", "handle is 0"},
        {"Pipe.doClose",
         [](JNIEnv* env) -> int64_t {
             Java_quenbry_pipes_impl_Pipe_doClose(env, nullptr, 0);
             return kNone;
         },
         kNone, "java/io/IOException", "handle is 0"},
        {"PipeServer.doAccept",
         [](JNIEnv* env) -> int64_t {
             return Java_quenbry_pipes_impl_PipeServer_doAccept(env, nullptr, 0);
         },
         0, "java/io/IOException", "handle is 0"},
        {"PipeServer.getName",
         [](JNIEnv* env) -> int64_t {
             return Java_quenbry_pipes_impl_PipeServer_getName(env, nullptr, 0) == nullptr ? 0 : 1;
         },
         0, "java/io/IOException", "handle is 0"},
        {"PipeServer.doClose",
         [](JNIEnv* env) -> int64_t {
             Java_quenbry_pipes_impl_PipeServer_doClose(env, nullptr, 0);
             return kNone;
         },
         kNone, "java/io/IOException", "handle is 0"},
        {"PipeFactory.doCreateMessagePipe",
         [](JNIEnv* env) -> int64_t {
             return Java_quenbry_pipes_impl_PipeFactory_doCreateMessagePipe(env, nullptr, nullptr);
         },
         0, "java/io/IOException", ""},
        {"PipeFactory.doCreateStreamPipe",
         [](JNIEnv* env) -> int64_t {
             return Java_quenbry_pipes_impl_PipeFactory_doCreateStreamPipe(env, nullptr, nullptr, 1,
                                                                           2);
         },
         0, "java/io/IOException", ""},
        {"PipeFactory.doCreateMessageServer",
         [](JNIEnv* env) -> int64_t {
             return Java_quenbry_pipes_impl_PipeFactory_doCreateMessageServer(env, nullptr, nullptr,
                                                                              1, 2);
         },
         0, "java/io/IOException", ""},
        {"PipeFactory.doCreateStreamServer",
         [](JNIEnv* env) -> int64_t {
             return Java_quenbry_pipes_impl_PipeFactory_doCreateStreamServer(env, nullptr, nullptr,
                                                                             1, 2);
         },
         0, "java/io/IOException", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method);
        // A new environment for each row, so that the exception and the count of throws belong to
        // this call alone.
        FakeJni jni;
        EXPECT_EQ(row.failure, row.call(jni.Env()));
        EXPECT_EQ(row.javaClass, jni.pendingClass);
        EXPECT_EQ(row.message, jni.pendingMessage);
        // Exactly one exception was thrown.
        int throws = 0;
        for (const std::string& call : jni.calls) {
            throws += call.rfind("ThrowNew ", 0) == 0 ? 1 : 0;
        }
        // Two entries would mean that one exception was thrown over another, as the class and
        // message checks alone would not show.
        EXPECT_EQ(1, throws);
    }
}

// Opens and creates through the stand-in or the system: the failures a program can act on get a
// class of the public API, made with the pipe name and the code; a Java layer without those
// classes gets java.io.IOException with the system's message instead; a name with NUL never
// reaches the system, and every other failure stays an IOException.
TEST(PipeFactoryTest, FailuresAProgramCanActOnHaveTheirOwnClassOrFallBackToIOException) {
    const std::u16string missing =
        u"\\\\.\\pipe\\qp-jni-missing-" + std::u16string(u"never-served-0123456789abcdef");
    const std::u16string taken = u"\\\\.\\pipe\\qp-jni-taken-0123456789abcdef";
    FakeJni serving;
    esktest::FakeString takenName(taken);
    auto* takenString = reinterpret_cast<jstring>(&takenName);
    // A byte-stream server whose only instance gets a client: later opens find it busy.
    const jlong server = Java_quenbry_pipes_impl_PipeFactory_doCreateStreamServer(
        serving.Env(), nullptr, takenString, 0, 0);
    // The server and its client have to stay until the loop is done: the rows that find the name
    // busy or in use depend on both.
    ASSERT_NE(0, server) << serving.pendingMessage;
    const jlong first = Java_quenbry_pipes_impl_PipeFactory_doCreateStreamPipe(
        serving.Env(), nullptr, takenString, 0, 0);
    ASSERT_NE(0, first) << serving.pendingMessage;

    enum class Call { kMessageOpen, kStreamOpen, kMessageServer };
    const struct {
        // Kept as a string with a length, because one row holds a NUL: its 12 units are the ten of
        // the path, the NUL and the "b". A plain literal would end at the NUL and lose what the
        // row tests.
        std::u16string name;
        Call call;
        // Null marks a failure without a class of its own: java.io.IOException is then expected in
        // both passes, and the code of the row is not used.
        const char* expectedClass;
        jint code;
        const char* messageStart;
        const char* why;
    } rows[] = {
        {missing, Call::kMessageOpen, "quenbry/pipes/NoSuchPipeException", 2, "CreateFile('",
         "nobody serves the name yet"},
        {missing, Call::kStreamOpen, "quenbry/pipes/NoSuchPipeException", 2, "CreateFile('",
         "nobody serves the name yet, in stream mode"},
        {taken, Call::kStreamOpen, "quenbry/pipes/PipeBusyException", 231, "CreateFile('",
         "the only instance has its client"},
        {taken, Call::kMessageServer, "quenbry/pipes/PipeNameInUseException", 5,
         "CreateNamedPipeW('", "a byte-stream server holds the name"},
        {std::u16string(u"\\\\.\\pipe\\a\0b", 12), Call::kMessageOpen, nullptr, 0,
         "pipe name contains NUL", "the system would read the name only up to the NUL"},
        {u"\\\\.\\nopipe\\x", Call::kStreamOpen, nullptr, 0, "CreateFile('",
         "a path that is no pipe name fails at once"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        if (row.call == Call::kMessageServer && esktest::RunningUnderWine()) {
            std::printf("Wine, skipped \"%s\": %s\n", row.why, esktest::wine::kSecondFirstInstance);
            continue;
        }
        // Each row runs twice, with the library's classes present and with their lookup failing;
        // the native failure and the start of its message stay the same.
        for (const bool ownClasses : {true, false}) {
            SCOPED_TRACE(ownClasses ? "with the library's classes" : "with the peer classes alone");
            FakeJni jni;
            if (!ownClasses) {
                jni.missingClassPrefix = "quenbry/";
            }
            esktest::FakeString name(row.name);
            auto* string = reinterpret_cast<jstring>(&name);
            jlong handle = 0;
            switch (row.call) {
                case Call::kMessageOpen:
                    handle = Java_quenbry_pipes_impl_PipeFactory_doCreateMessagePipe(
                        jni.Env(), nullptr, string);
                    break;
                case Call::kStreamOpen:
                    handle = Java_quenbry_pipes_impl_PipeFactory_doCreateStreamPipe(
                        jni.Env(), nullptr, string, 0, 0);
                    break;
                case Call::kMessageServer:
                    handle = Java_quenbry_pipes_impl_PipeFactory_doCreateMessageServer(
                        jni.Env(), nullptr, string, 0, 0);
                    break;
            }
            EXPECT_EQ(0, handle);
            // Does nothing for the expected 0, but gives back a pipe that was opened against
            // expectation.
            Java_quenbry_pipes_impl_PipeBase_release(jni.Env(), nullptr, handle);
            EXPECT_EQ(0u, jni.pendingMessage.rfind(row.messageStart, 0)) << jni.pendingMessage;
            if (row.expectedClass != nullptr && ownClasses) {
                EXPECT_EQ(row.expectedClass, jni.pendingClass);
                // The fake records the exception objects made through a constructor. One must
                // exist here, with the name and code a program would read from it; the fallback
                // makes none this way.
                ASSERT_EQ(1u, jni.made.size());
                EXPECT_EQ(row.code, jni.made.front().code);
                EXPECT_EQ(row.name, jni.made.front().pipeName);
                EXPECT_NE(std::string::npos,
                          jni.pendingMessage.find("<" + std::to_string(row.code) + ": "));
            } else {
                EXPECT_EQ("java/io/IOException", jni.pendingClass);
                EXPECT_TRUE(jni.made.empty());
            }
            if (row.expectedClass != nullptr && !ownClasses) {
                // The lookup's error was cleared before the fallback was thrown.
                const auto lookup = std::find(jni.calls.begin(), jni.calls.end(),
                                              std::string("FindClass ") + row.expectedClass);
                ASSERT_LE(5, jni.calls.end() - lookup);
                EXPECT_EQ(
                    (std::vector<std::string>{std::string("FindClass ") + row.expectedClass,
                                              "ExceptionOccurred", "DeleteLocalRef throwable",
                                              "ExceptionClear", "FindClass java/io/IOException"}),
                    std::vector<std::string>(lookup, lookup + 5));
            }
        }
    }
    // The client goes first, then the server is closed and released; closing alone would keep the
    // server's object alive.
    Java_quenbry_pipes_impl_PipeBase_release(serving.Env(), nullptr, first);
    Java_quenbry_pipes_impl_PipeServer_doClose(serving.Env(), nullptr, server);
    Java_quenbry_pipes_impl_PipeBase_release(serving.Env(), nullptr, server);
}

// A pipe failure whose class lacks the constructor the bridge calls falls back as a missing
// class does.
TEST(PipeFactoryTest, APipeFailureClassWithoutTheConstructorFallsBackToIOException) {
    FakeJni jni;
    // The class itself is found, but the lookup of its constructor fails. That error is pending in
    // turn and has to be cleared before java.io.IOException can be looked up.
    jni.failGetMethodID = true;
    esktest::FakeString name(u"\\\\.\\pipe\\qp-jni-missing-no-constructor-0123456789");
    EXPECT_EQ(0, Java_quenbry_pipes_impl_PipeFactory_doCreateStreamPipe(
                     jni.Env(), nullptr, reinterpret_cast<jstring>(&name), 0, 0));
    EXPECT_EQ("java/io/IOException", jni.pendingClass);
    EXPECT_EQ(0u, jni.pendingMessage.rfind("CreateFile('", 0)) << jni.pendingMessage;
    EXPECT_NE(jni.calls.end(), std::find(jni.calls.begin(), jni.calls.end(), "ExceptionClear"));
}

TEST(TransferBufferTest, InlineUpTo8192BytesHeapAbove) {
    const struct {
        jint length;
        bool heap;
        const char* why;
    } rows[] = {
        {0, false, "nothing to hold"},
        {8192, false, "the inline area's exact size"},
        {8193, true, "one byte more takes a heap block"},
        {1 << 20, true, "large transfers"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        eskfoundation::jni::TransferBuffer buffer(row.length);
        EXPECT_EQ(row.heap, buffer.OnHeap());
        // Holds for length 0 too, so a caller needs no special case for an empty transfer.
        ASSERT_NE(nullptr, buffer.Data());
        if (row.length > 0) {
            // Touches the last byte promised, at index 8191 or 8192 around the limit, so that a
            // sanitizer reports a block that is too small.
            buffer.Data()[row.length - 1] = 1;
        }
    }
    // The constructor throws instead of leaving a buffer without memory. This is the failure that
    // doReadB turns into the IOException "Out of memory" for a length of -1.
    EXPECT_THROW(eskfoundation::jni::TransferBuffer(-1), eskfoundation::base::EskOutOfMemory);
}

}  // namespace
