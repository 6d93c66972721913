/*
 * Runs small bodies inside RunFrame against a recording JNI environment and checks how C++
 * exceptions become Java ones. Each test picks a profile and a way to fail, then compares the
 * returned value, the pending Java class and message, or the exact list of recorded calls. The
 * order in that list matters: the Java exception must be thrown before the frame's pool is popped.
 * The last test needs no frame: it pushes a pool itself and checks the conversion of handles to
 * pipe and server interfaces on real and fake objects.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "../base/Probe.h"
#include "FakeJni.h"
#include "FakePipes.h"
#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/Ref.h"
#include "eskfoundation/io/EskTimeOut.h"
#include "eskfoundation/io/PipeFactory.h"
#include "jni/CallFrame.h"

namespace {

using eskfoundation::jni::Profile;
using eskfoundation::jni::RunFrame;
using esktest::FakeJni;

// Where in the recorded JNI calls and object events the pool was popped: a probe autoreleased
// in the body logs its destruction into the same list as the JNI calls.
class RecordingProbe : public eskfoundation::IEskType {
public:
    explicit RecordingProbe(std::vector<std::string>* log) : log_(log) {}
    ~RecordingProbe() override { log_->push_back("pool popped"); }

private:
    // Borrowed: the list belongs to the FakeJni, which must outlive the probe. It does, since the
    // pool goes inside RunFrame while the FakeJni is a local of the test.
    std::vector<std::string>* log_;
};

// Runs the body in a frame whose failure value is -1, so a body that succeeds should return
// something else to be told apart. The probe is autoreleased before the body starts, which puts
// "pool popped" in the log even when the body throws at once.
template <Profile profile, class Body>
int RunInFrame(FakeJni& jni, Body body) {
    return RunFrame<profile>(jni.Env(), -1, [&]() -> int {
        eskfoundation::AutoRelease(new RecordingProbe(&jni.calls));
        return body();
    });
}

TEST(CallFrameTest, ProfilesTranslateIntoTheirClassesAndReturnTheFailureValue) {
    // The profile is a plain number because RunFrame takes it as a template argument, which a
    // table row cannot supply at run time; the conditional in the loop maps 0, 1 and 2 to the
    // three instantiations.
    const struct {
        int profile;
        bool timeout;
        const char* expected;
        const char* why;
    } rows[] = {
        {0, true, "java/net/SocketTimeoutException", "the I/O profile tests the timeout first"},
        {0, false, "java/io/IOException", "any other failure of the I/O profile"},
        {1, true, "java/lang/RuntimeException", "the timeout property treats all alike"},
        {1, false, "java/lang/RuntimeException", "the timeout property"},
        {2, true, "java/io/IOException", "the default profile treats a timeout like the rest"},
        {2, false, "java/io/IOException", "the default profile"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        FakeJni jni;
        // The lambda promises an int but has no return statement: both Raise functions leave by an
        // exception. The format in the second gives "broken 7", which the expected message
        // repeats.
        auto body = [&]() -> int {
            if (row.timeout) {
                eskfoundation::io::RaiseTimeOut("Pipe operation timed out");
            }
            eskfoundation::base::RaiseIllegalState("broken %d", 7);
        };
        int result = row.profile == 0   ? RunInFrame<Profile::kIO>(jni, body)
                     : row.profile == 1 ? RunInFrame<Profile::kTimeoutProperty>(jni, body)
                                        : RunInFrame<Profile::kDefault>(jni, body);
        EXPECT_EQ(-1, result);
        const std::string message = row.timeout ? "Pipe operation timed out" : "broken 7";
        // The whole sequence is compared, not just the outcome. The class reference is dropped
        // after ThrowNew, and the pop comes last because an exception's message can be built from
        // autoreleased strings that the pop would destroy. For the first row the third entry is
        // "ThrowNew java/net/SocketTimeoutException Pipe operation timed out".
        const std::vector<std::string> expected = {
            "ExceptionOccurred", std::string("FindClass ") + row.expected,
            std::string("ThrowNew ") + row.expected + " " + message,
            std::string("DeleteLocalRef ") + row.expected, "pool popped"};
        EXPECT_EQ(expected, jni.calls);
        EXPECT_EQ(row.expected, jni.pendingClass);
    }
}

TEST(CallFrameTest, NormalExitPopsThePoolAndReturnsTheResult) {
    FakeJni jni;
    EXPECT_EQ(42, RunInFrame<Profile::kIO>(jni, [] { return 42; }));
    // The single entry also shows that a normal exit makes no recorded JNI call, not even
    // ExceptionOccurred.
    EXPECT_EQ(std::vector<std::string>{"pool popped"}, jni.calls);
    EXPECT_TRUE(jni.pendingClass.empty());
}

TEST(CallFrameTest, AFailedClassLookupLeavesTheVirtualMachinesErrorPending) {
    FakeJni jni;
    jni.failFindClass = true;
    EXPECT_EQ(-1, RunInFrame<Profile::kDefault>(
                      jni, []() -> int { eskfoundation::base::RaiseIllegalState("lost"); }));
    // With no class there is nothing to throw and no reference to delete, so both calls are
    // absent. The pop and the failure value still come as usual.
    const std::vector<std::string> expected = {"ExceptionOccurred", "FindClass java/io/IOException",
                                               "pool popped"};
    EXPECT_EQ(expected, jni.calls);
    EXPECT_EQ("java/lang/NoClassDefFoundError", jni.pendingClass);
}

TEST(CallFrameTest, APendingJavaErrorIsReplacedByTheTranslation) {
    FakeJni jni;
    // Raised before the frame is entered, as if a JNI call made by the body had failed and left
    // its error behind.
    jni.Raise("java/lang/OutOfMemoryError", "from the VM");
    EXPECT_EQ(-1, RunInFrame<Profile::kDefault>(jni, []() -> int {
        eskfoundation::base::RaiseException("NewString failed");
    }));
    // Compared with the usual sequence, two steps come in front: the local reference that
    // ExceptionOccurred returned is deleted, and the old error is cleared. The clearing must
    // precede FindClass, since JNI does not allow that call while an exception is pending.
    const std::vector<std::string> expected = {"ExceptionOccurred",
                                               "DeleteLocalRef throwable",
                                               "ExceptionClear",
                                               "FindClass java/io/IOException",
                                               "ThrowNew java/io/IOException NewString failed",
                                               "DeleteLocalRef java/io/IOException",
                                               "pool popped"};
    EXPECT_EQ(expected, jni.calls);
    EXPECT_EQ("java/io/IOException", jni.pendingClass);
}

TEST(CallFrameTest, EmptyAndMissingMessagesGiveAnEmptyJavaMessage) {
    FakeJni jni;
    // Raised without any text, whereas the second half throws an exception whose message pointer
    // is null. Both must end as an empty string.
    RunInFrame<Profile::kDefault>(jni, []() -> int { eskfoundation::base::RaiseNullPtr(); });
    EXPECT_EQ("java/io/IOException", jni.pendingClass);
    EXPECT_EQ("", jni.pendingMessage);

    // A fresh environment, so that the class and message seen below cannot be left over from the
    // first half.
    FakeJni second;
    RunInFrame<Profile::kTimeoutProperty>(
        second, []() -> int { throw eskfoundation::base::EskException(nullptr); });
    EXPECT_EQ("java/lang/RuntimeException", second.pendingClass);
    EXPECT_EQ("", second.pendingMessage);
}

TEST(CallFrameTest, MessagesReachThrowNewAsModifiedUtf8UnitByUnit) {
    // The emoji is the UTF-16 pair D83D DE00, and each half is encoded alone: ED A0 BD and ED B8
    // 80. The literals are split after \x80 because a following "b" or "e" would be read as
    // another hex digit. The last row passes the length 7, as the constructor would otherwise stop
    // at the NUL after three units.
    const struct {
        std::u16string message;
        std::string bytes;
        const char* why;
    } rows[] = {
        {u"plain", "plain", "ASCII as it is"},
        {u"caf\u00e9 \u4e2d", "caf\xC3\xA9 \xE4\xB8\xAD", "two and three bytes as in UTF-8"},
        {u"a\U0001F600b",
         "a\xED\xA0\xBD\xED\xB8\x80"
         "b",
         "a supplementary character as two three-byte surrogates, not four bytes"},
        {u"lone \xD800!", "lone \xED\xA0\x80!", "an unpaired surrogate survives"},
        {std::u16string(u"nul\0end", 7),
         "nul\xC0\x80"
         "end",
         "NUL as two bytes, not the end"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        FakeJni jni;
        RunInFrame<Profile::kIO>(jni, [&]() -> int {
            throw eskfoundation::base::EskException(esktest::MakeName(row.message).Get());
        });
        EXPECT_EQ("java/io/IOException", jni.pendingClass);
        EXPECT_EQ(row.bytes, jni.pendingMessage);
    }
}

TEST(CallFrameTest, ForeignExceptionsNeverEscapeAndAreTranslatedBeforeThePop) {
    // All rows use the I/O profile, yet std::bad_alloc gives OutOfMemoryError: memory exhaustion
    // overrides the profile's class, while the other two kinds keep it.
    const struct {
        int kind;
        const char* expectedClass;
        const char* expectedMessage;
        const char* why;
    } rows[] = {
        {0, "java/lang/OutOfMemoryError", "Out of memory", "std::bad_alloc is memory exhaustion"},
        {1, "java/io/IOException", "odd failure", "another std::exception keeps its what()"},
        {2, "java/io/IOException", "Unexpected native failure", "anything else"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        FakeJni jni;
        int result = RunInFrame<Profile::kIO>(jni, [&]() -> int {
            if (row.kind == 0) {
                throw std::bad_alloc();
            }
            if (row.kind == 1) {
                throw std::runtime_error("odd failure");
            }
            // An int has no what() and no common base class, so only a catch-all handler can stop
            // it; the message is therefore a fixed text.
            throw 17;
        });
        EXPECT_EQ(-1, result);
        const std::vector<std::string> expected = {
            "ExceptionOccurred", std::string("FindClass ") + row.expectedClass,
            std::string("ThrowNew ") + row.expectedClass + " " + row.expectedMessage,
            std::string("DeleteLocalRef ") + row.expectedClass, "pool popped"};
        EXPECT_EQ(expected, jni.calls);
    }
}

// The real pipe and server classes, which the cast tests first, and the fakes, which take the
// general way, must come out alike: the object itself, or EskBadCast naming both classes.
TEST(CallFrameTest, CastHandleRefusesZeroAndWrongObjects) {
    using eskfoundation::io::IEskNamedPipe;
    using eskfoundation::io::IEskPipeServer;
    using eskfoundation::jni::CastHandle;
    // The bad-cast message is built from autoreleased strings, as inside a frame.
    eskfoundation::base::AutoReleaseScope pool(eskfoundation::base::AutoReleasePool::Push());
    // The process id keeps test processes running at the same time from meeting on one pipe name.
    const std::string path =
        "\\\\.\\pipe\\quenbry-jni-test-" + std::to_string(GetCurrentProcessId()) + "-cast";
    // Widening char by char is right only because the path is pure ASCII.
    auto name = esktest::MakeName(std::u16string(path.begin(), path.end()));
    // The server comes first because the client below needs its instance to connect to. Ref takes
    // over a reference, as it does with the new objects further down, so the factory's
    // autoreleased result is retained first; otherwise the pool and the Ref would both release the
    // same one.
    eskfoundation::Ref<IEskPipeServer> server(
        eskfoundation::Retain(eskfoundation::io::CreateStreamServer(name.Get(), 4096, 4096)));
    eskfoundation::Ref<IEskNamedPipe> pipe(
        eskfoundation::Retain(eskfoundation::io::CreateStreamPipe(name.Get(), 3)));
    // Declared before the fakes, which keep its address, so that it is destroyed after them.
    std::vector<std::string> log;
    eskfoundation::Ref<esktest::FakePipe> fakePipe(new esktest::FakePipe(&log));
    eskfoundation::Ref<esktest::FakeServer> fakeServer(new esktest::FakeServer(&log));

    const struct {
        eskfoundation::IEskType* object;
        bool toServer;      // cast to IEskPipeServer, otherwise to IEskNamedPipe
        const char* error;  // the expected message, or nullptr for the object itself
        const char* why;
    } rows[] = {
        {pipe.Get(), false, nullptr, "a pipe handle of the factory"},
        {server.Get(), true, nullptr, "a server handle of the factory"},
        {fakePipe.Get(), false, nullptr, "another class of pipe"},
        {fakeServer.Get(), true, nullptr, "another class of server"},
        {server.Get(), false,
         "Cannot cast <eskfoundation::io::WinPipeServer> to <eskfoundation::io::IEskNamedPipe>",
         "a server handle given to a pipe method"},
        {pipe.Get(), true,
         "Cannot cast <eskfoundation::io::WinNamedPipe> to <eskfoundation::io::IEskPipeServer>",
         "a pipe handle given to a server method"},
        {fakeServer.Get(), false,
         "Cannot cast <esktest::FakeServer> to <eskfoundation::io::IEskNamedPipe>",
         "a fake server handle given to a pipe method"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const jlong handle = esktest::HandleOf(row.object);
        try {
            // Both branches are brought to the common base type, so that one variable serves
            // either cast and the result can be compared with the row's object by address.
            eskfoundation::IEskType* converted =
                row.toServer
                    ? static_cast<eskfoundation::IEskType*>(CastHandle<IEskPipeServer>(handle))
                    : static_cast<eskfoundation::IEskType*>(CastHandle<IEskNamedPipe>(handle));
            // Reaching this line means that the cast was accepted, which is wrong for a row that
            // names an error.
            EXPECT_EQ(row.error, nullptr) << "no exception";
            EXPECT_EQ(converted, row.object);
        } catch (const eskfoundation::base::EskBadCast& e) {
            // Stops here if the row expected success, showing the unexpected message, before the
            // comparison below would use a null expected text.
            ASSERT_NE(row.error, nullptr) << e.Message()->CString();
            EXPECT_STREQ(row.error, e.Message()->CString());
        }
    }
    try {
        // Zero stands apart from the table because it raises EskIllegalArgument, not EskBadCast:
        // there is no object whose class a message could name.
        CastHandle<IEskNamedPipe>(0);
        ADD_FAILURE() << "no exception";
    } catch (const eskfoundation::base::EskIllegalArgument& e) {
        EXPECT_EQ(u"handle is 0", esktest::Text(e.Message()));
    }
    // The casts, refused ones included, leave both objects usable, so they are closed here while
    // the Refs still hold them.
    pipe->Close();
    server->Close();
}

}  // namespace
