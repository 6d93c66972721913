/*
 * Checks the conversions between Java and native strings in both directions against FakeJni,
 * without a virtual machine. For a Java string the tests compare the units and the exact list of
 * JNI calls, which shows that the critical region is closed once when it was entered and not at
 * all when entering failed. For a native string they look at the address and the units that
 * reached NewString, which tells whether the conversion passed existing storage or made a copy.
 * RouteString adds a record of the copying method chosen, with 256 units as the boundary.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeJni.h"
#include "FakePipes.h"
#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Ref.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/data/Range.h"
#include "eskfoundation/impl/EskLiteral.h"
#include "jni/EskJavaError.h"
#include "jni/JavaString.h"

namespace {

using esktest::FakeJni;
using esktest::FakeString;

// Runs the conversions inside a pool, as a native call does.
class JavaStringTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so each has its own pool. It is pushed before
    // the test body and popped after it, and the bodies use the raw native strings without
    // releasing them.
    JavaStringTest() : scope_(eskfoundation::base::AutoReleasePool::Push()) {}
    ~JavaStringTest() override { scope_.Pop(); }

    FakeJni jni;

private:
    eskfoundation::base::AutoReleaseScope scope_;
};

// The two units above 0x7F would come out wrong if the text were narrowed to bytes. The list is
// compared whole, so it also shows that no other JNI call is made between getting and releasing
// the characters, which JNI forbids there.
TEST_F(JavaStringTest, NativeStringCopiesTheUnitsInsideOneCriticalRegion) {
    FakeString name(u"\\\\.\\pipe\\n\u00e9\u4e2d");
    eskfoundation::data::IEskString* native =
        eskfoundation::jni::NativeString(jni.Env(), reinterpret_cast<jstring>(&name));
    ASSERT_NE(nullptr, native);
    EXPECT_EQ(name.text, esktest::Text(native));
    EXPECT_EQ(
        (std::vector<std::string>{"GetStringLength", "GetStringCritical", "ReleaseStringCritical"}),
        jni.calls);
    EXPECT_EQ(nullptr, eskfoundation::jni::NativeString(jni.Env(), nullptr));
}

// The exception leaves NativeString while the characters are held, so the release has to happen
// during unwinding. One entry in the list rules out both a missing and a double release.
TEST_F(JavaStringTest, TheCriticalRegionEndsOnceAlsoWhenMakingTheNativeStringFails) {
    FakeString name(u"abc");
    // A length no string can have makes the copy inside the critical region raise.
    jni.reportedLength = -2;
    EXPECT_THROW(eskfoundation::jni::NativeString(jni.Env(), reinterpret_cast<jstring>(&name)),
                 eskfoundation::base::IEskException);
    EXPECT_EQ(
        (std::vector<std::string>{"GetStringLength", "GetStringCritical", "ReleaseStringCritical"}),
        jni.calls);
}

// The critical call returned null, so there is nothing to give back and the list must end with the
// failed call.
TEST_F(JavaStringTest, AFailedCriticalAccessIsAJavaErrorAndIsNotReleased) {
    FakeString name(u"x");
    jni.failCritical = true;
    try {
        eskfoundation::jni::NativeString(jni.Env(), reinterpret_cast<jstring>(&name));
        ADD_FAILURE() << "no exception";
    } catch (const eskfoundation::jni::EskJavaError& e) {
        EXPECT_EQ(u"GetStringCritical failed", esktest::Text(e.Message()));
    }
    EXPECT_EQ((std::vector<std::string>{"GetStringLength", "GetStringCritical"}), jni.calls);
}

TEST_F(JavaStringTest, NewJavaStringTakesTheThreePaths) {
    // A string with UTF-16 storage goes to NewString as it is.
    auto stored = esktest::MakeName(u"stored");
    eskfoundation::jni::NewJavaString(jni.Env(), stored.Get());
    // Equal addresses prove that no copy was made on the way.
    EXPECT_EQ(reinterpret_cast<const jchar*>(stored->DirectCharacters()), jni.newStringChars);

    // Static, so that the raw character pointers given to MakeLiteral stay valid after the test.
    static const std::string k256(256, 'a');
    static const std::string k257(257, 'b');
    eskfoundation::impl::EskLiteral* short256 = eskfoundation::impl::MakeLiteral(k256.c_str(), 256);
    eskfoundation::impl::EskLiteral* long257 = eskfoundation::impl::MakeLiteral(k257.c_str(), 257);
    eskfoundation::jni::NewJavaString(jni.Env(), short256);
    EXPECT_EQ(std::u16string(256, u'a'), jni.newStringText) << "through the local area";
    eskfoundation::jni::NewJavaString(jni.Env(), long257);
    EXPECT_EQ(std::u16string(257, u'b'), jni.newStringText) << "through the string's own copy";
}

// A string without exposed UTF-16 storage that records which of its two copying routes the
// conversion takes: the unit copy into the caller's area, or its own NUL-terminated array.
class RouteString final : public eskfoundation::data::IEskString {
public:
    explicit RouteString(int32_t length) : units_(static_cast<size_t>(length), u'r') {}

    // Gives the same object with one more reference. The cast is needed because Clone is const and
    // Retain hands back a mutable pointer.
    IEskString* Clone() const override {
        return eskfoundation::Retain(const_cast<RouteString*>(this));
    }
    int32_t Length() const override { return static_cast<int32_t>(units_.size()); }
    uint16_t CharAt(int32_t index) const override { return units_.at(static_cast<size_t>(index)); }
    const uint16_t* Characters() const override {
        route.push_back("Characters");
        return reinterpret_cast<const uint16_t*>(units_.c_str());
    }
    // Null says that there is no storage to pass on, which forces the conversion into one of the
    // two copying routes.
    const uint16_t* DirectCharacters() const override { return nullptr; }
    void GetChars(uint16_t* dst, const eskfoundation::data::Range& range) const override {
        route.push_back("GetChars");
        IEskString::GetChars(dst, range);
    }

    // The address Characters returns, but without an entry in route.
    const jchar* Own() const { return reinterpret_cast<const jchar*>(units_.c_str()); }

    // Mutable because the recording methods are const.
    mutable std::vector<std::string> route;

private:
    std::u16string units_;
};

TEST_F(JavaStringTest, StringsWithoutStorageGoThroughTheLocalAreaUpTo256Units) {
    const struct {
        int32_t length;
        const char* route;
        bool ownArray;
        const char* why;
    } rows[] = {
        {0, "GetChars", false, "empty"},
        {256, "GetChars", false, "the local area's exact size"},
        {257, "Characters", true, "one unit more uses the string's own array"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        eskfoundation::Ref<RouteString> string(new RouteString(row.length));
        // The FakeJni is shared by the rows, while each RouteString starts with an empty route.
        jni.calls.clear();
        eskfoundation::jni::NewJavaString(jni.Env(), string.Get());
        EXPECT_EQ(std::vector<std::string>{row.route}, string->route);
        EXPECT_EQ(std::vector<std::string>{"NewString " + std::to_string(row.length)}, jni.calls);
        EXPECT_EQ(std::u16string(static_cast<size_t>(row.length), u'r'), jni.newStringText);
        // Only addresses are compared. For 0 and 256 units the pointer led to the conversion's
        // local area, which no longer exists here.
        EXPECT_EQ(row.ownArray, jni.newStringChars == string->Own());
    }
}

// The message includes the string's text, so the Java side can tell which name could not be
// converted.
TEST_F(JavaStringTest, AFailedNewStringIsAJavaErrorNamingTheString) {
    jni.failNewString = true;
    auto stored = esktest::MakeName(u"lost name");
    try {
        eskfoundation::jni::NewJavaString(jni.Env(), stored.Get());
        ADD_FAILURE() << "no exception";
    } catch (const eskfoundation::jni::EskJavaError& e) {
        EXPECT_EQ(u"NewString(lost name) failed", esktest::Text(e.Message()));
    }
}

}  // namespace
