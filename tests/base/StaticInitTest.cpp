// What the library's static initialisation leaves behind before any test runs.
#include <gtest/gtest.h>
#include <jni.h>

#include <string>

#include "eskfoundation/impl/EskLiteral.h"
#include "eskfoundation/thread/TLS.h"

namespace {

// Depends on the test body running on the thread that loaded the library; on another thread the
// same question would be about that thread's slots.
TEST(StaticInitTest, LoadingThreadRunsOnTheStaticRecord) {
    EXPECT_TRUE(eskfoundation::thread::TLS::IsStaticRecord(eskfoundation::thread::TLS::Slots()));
}

TEST(StaticInitTest, PlatformLiteralsArePlaced) {
    using namespace eskfoundation::impl;
    const struct {
        EskLiteral* literal;
        const char* text;
    } rows[] = {
        {OSWin32, "win32"},        {OSMacOSX, "macosx"},        {OSLinux, "linux"},
        {WindowingWin32, "win32"}, {WindowingCarbon, "carbon"}, {WindowingGTK, "gtk"},
        {ArchX86, "x86"},          {ArchX86_64, "x86_64"},      {ArchPPC, "ppc"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        ASSERT_NE(row.literal, nullptr);
        EXPECT_EQ(std::string(row.literal->CString()), row.text);
        // Compares pointers, not text: looking the same characters up again must lead to the
        // object placed at start-up and not to an equal copy.
        EXPECT_EQ(row.literal,
                  MakeLiteral(row.text, static_cast<int32_t>(std::string(row.text).size())))
            << "the cache hands out the placed literal";
    }
    // The text win32 stands in two rows, so both names must refer to one object.
    EXPECT_EQ(OSWin32, WindowingWin32) << "one literal per distinct text";
}

TEST(StaticInitTest, OnLoadOnlyReportsTheInterfaceVersion) {
    // Neither argument is used: everything was set up while the library loaded.
    EXPECT_EQ(JNI_OnLoad(nullptr, nullptr), 0x10004);
    // Asked again after the call, so that an entry point which replaced the thread's record would
    // be noticed.
    EXPECT_TRUE(eskfoundation::thread::TLS::IsStaticRecord(eskfoundation::thread::TLS::Slots()));
}

}  // namespace
