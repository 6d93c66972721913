// Helpers shared by the string and data tests: a pool for every test, text conversion and
// exact-exception checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"

namespace esktest {

// Each test runs inside a pool frame, as every native call does.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { pool_ = eskfoundation::base::AutoReleasePool::Push(); }
    void TearDown() override { pool_->Pop(); }

private:
    eskfoundation::base::IEskAutoReleasePool* pool_ = nullptr;
};

inline std::vector<uint16_t> Units(const std::u16string& text) {
    return std::vector<uint16_t>(text.begin(), text.end());
}

// The units of a string, read one by one (ASCII test texts only).
inline std::string Text(const eskfoundation::data::IEskString* string) {
    std::string text;
    for (int32_t i = 0; i < string->Length(); ++i) {
        text.push_back(static_cast<char>(string->CharAt(i)));
    }
    return text;
}

// Runs `action` and checks that it throws exactly E with `message`.
template <class E, class F>
void ExpectRaise(F&& action, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "nothing was raised, expected " << typeid(E).name() << " " << message;
    } catch (const E& e) {
        EXPECT_EQ(typeid(e), typeid(E));
        ASSERT_NE(e.Message(), nullptr);
        EXPECT_EQ(Text(e.Message()), message);
    } catch (const eskfoundation::base::IEskException& e) {
        ADD_FAILURE() << "raised " << typeid(e).name() << " "
                      << (e.Message() ? Text(e.Message()) : "(no message)") << ", expected "
                      << typeid(E).name() << " " << message;
    }
}

}  // namespace esktest
