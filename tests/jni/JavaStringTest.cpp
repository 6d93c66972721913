#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeJni.h"
#include "FakePipes.h"
#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/impl/EskLiteral.h"
#include "jni/EskJavaError.h"
#include "jni/JavaString.h"

namespace {

using esktest::FakeJni;
using esktest::FakeString;

// Runs the conversions inside a pool, as a native call does.
class JavaStringTest : public ::testing::Test {
protected:
    JavaStringTest() : scope_(eskfoundation::base::AutoReleasePool::Push()) {}
    ~JavaStringTest() override { scope_.Pop(); }

    FakeJni jni;

private:
    eskfoundation::base::AutoReleaseScope scope_;
};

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
    EXPECT_EQ(reinterpret_cast<const jchar*>(stored->DirectCharacters()), jni.newStringChars);

    static const std::string k256(256, 'a');
    static const std::string k257(257, 'b');
    eskfoundation::impl::EskLiteral* short256 = eskfoundation::impl::MakeLiteral(k256.c_str(), 256);
    eskfoundation::impl::EskLiteral* long257 = eskfoundation::impl::MakeLiteral(k257.c_str(), 257);
    eskfoundation::jni::NewJavaString(jni.Env(), short256);
    EXPECT_EQ(std::u16string(256, u'a'), jni.newStringText) << "through the local area";
    eskfoundation::jni::NewJavaString(jni.Env(), long257);
    EXPECT_EQ(std::u16string(257, u'b'), jni.newStringText) << "through the string's own copy";
}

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
