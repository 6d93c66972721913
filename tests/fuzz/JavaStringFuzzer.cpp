// Fuzzes the conversions between Java strings and native strings over the suites' fake JNI
// environment, no virtual machine needed: any UTF-16 units (NUL and lone surrogates included)
// arrive unchanged in both directions, every critical region opened is closed exactly once, and
// the two failures of the JNI calls raise their documented errors.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/impl/EskLiteral.h"
#include "jni/EskJavaError.h"
#include "jni/JavaString.h"
#include "tests/jni/FakeJni.h"

namespace {

using fuzzsupport::Check;
using fuzzsupport::Fail;
using esktest::FakeJni;
using esktest::FakeString;

// Reads through Length and CharAt alone, so embedded NULs and lone surrogates are kept and nothing
// depends on how the string stores its text. The pointer must not be null; callers test that
// first.
std::u16string Text(const eskfoundation::data::IEskString* string) {
    std::u16string text;
    for (int32_t i = 0; i < string->Length(); ++i) text.push_back(string->CharAt(i));
    return text;
}

// A missing message becomes an empty text, which matches no expected message, so the caller's
// check fails instead of a null pointer being read.
std::u16string MessageOf(const eskfoundation::jni::EskJavaError& e) {
    return e.Message() == nullptr ? u"" : Text(e.Message());
}

// Literals keep their text as ASCII bytes, so NewJavaString copies them; their texts are fixed,
// since every distinct literal stays in the process-wide cache for good.
const char kLiteralText[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyzABCDEF"
    "GHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ab"
    "cdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH"
    "IJKLMNOPQRSTUVWXYZ0123456789";
// Prefix lengths of kLiteralText, on both sides of 256; none may exceed its 310 characters.
constexpr int32_t kLiteralLengths[] = {0, 1, 255, 256, 257, 300};

void NativeStringOf(FuzzedDataProvider& input) {
    FakeJni jni;
    std::u16string units;
    const size_t count = input.ConsumeIntegralInRange<size_t>(0, 600);
    // The count may promise more than the input holds: with 600 drawn and 20 bytes left, the loop
    // stops after 10 units instead of padding with zeros.
    for (size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
        units.push_back(input.ConsumeIntegral<char16_t>());
    }
    FakeString java(units);
    // Zero is one value in eight, but also what an exhausted input yields, so the success path
    // needs input left after the units.
    jni.failCritical = input.ConsumeIntegralInRange(0, 7) == 0;
    if (jni.failCritical) {
        bool raised = false;
        try {
            eskfoundation::jni::NativeString(jni.Env(), reinterpret_cast<jstring>(&java));
        } catch (const eskfoundation::jni::EskJavaError& e) {
            // Stays false both when nothing is thrown and when the message differs, so one check
            // covers both.
            raised = MessageOf(e) == u"GetStringCritical failed";
        }
        Check(raised, "a failed GetStringCritical did not raise its error");
        // The whole log is compared: a region that never opened must not be released.
        Check(jni.calls == std::vector<std::string>{"GetStringLength", "GetStringCritical"},
              "a failed critical access was released or other calls were made");
        return;
    }
    eskfoundation::data::IEskString* native =
        eskfoundation::jni::NativeString(jni.Env(), reinterpret_cast<jstring>(&java));
    Check(native != nullptr && Text(native) == units, "NativeString changed the units");
    // The length has to be asked for first, since JNI forbids other JNI calls inside a critical
    // region.
    Check(jni.calls == std::vector<std::string>{"GetStringLength", "GetStringCritical",
                                                "ReleaseStringCritical"},
          "the critical region was not closed exactly once");
    // And back: the Java string made from it has the same units.
    jni.calls.clear();
    jstring back = eskfoundation::jni::NewJavaString(jni.Env(), native);
    Check(back != nullptr && jni.newStringText == units, "NewJavaString changed the units");
    // Compares addresses, not contents, so an equal temporary copy would fail too.
    Check(jni.newStringChars == native->DirectCharacters(),
          "a string with UTF-16 storage was copied on its way to NewString");
}

void JavaStringOf(FuzzedDataProvider& input) {
    FakeJni jni;
    // Keeps the created string alive until the function returns; `string` only borrows it. It
    // stays empty for a literal.
    eskfoundation::Ref<eskfoundation::data::UTF16String> made;
    const eskfoundation::data::IEskString* string;
    if (input.ConsumeBool()) {
        // The range is inclusive, hence the last index: 6 entries give 0 to 5.
        const int32_t length = kLiteralLengths[input.ConsumeIntegralInRange<size_t>(
            0, sizeof kLiteralLengths / sizeof kLiteralLengths[0] - 1)];
        string = eskfoundation::impl::MakeLiteral(kLiteralText, length);
    } else {
        std::u16string units;
        const size_t count = input.ConsumeIntegralInRange<size_t>(0, 600);
        for (size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
            units.push_back(input.ConsumeIntegral<char16_t>());
        }
        made = eskfoundation::data::UTF16String::Create(
            reinterpret_cast<const uint16_t*>(units.data()), static_cast<int64_t>(units.size()));
        string = made.Get();
    }
    // Taken from the string itself, so both sources are checked the same way.
    const std::u16string expected = Text(string);
    jni.failNewString = input.ConsumeIntegralInRange(0, 7) == 0;
    if (jni.failNewString) {
        bool raised = false;
        try {
            eskfoundation::jni::NewJavaString(jni.Env(), string);
        } catch (const eskfoundation::jni::EskJavaError& e) {
            // The error quotes the whole text: "abc" gives "NewString(abc) failed", an empty
            // string "NewString() failed".
            raised = MessageOf(e) == u"NewString(" + expected + u") failed";
        }
        Check(raised, "a failed NewString did not raise its error with the string");
        return;
    }
    jstring result = eskfoundation::jni::NewJavaString(jni.Env(), string);
    Check(result != nullptr && jni.newStringText == expected, "NewJavaString changed the units");
    // The logged call carries the unit count, so a 300-character literal must log exactly
    // "NewString 300".
    Check(jni.calls == std::vector<std::string>{"NewString " + std::to_string(expected.size())},
          "NewJavaString made calls other than one NewString");
}

}  // namespace

// The pool spans the whole case, so objects autoreleased in it live until the checks are done and
// do not pile up over inputs. An empty input takes the false branches and tests a failing
// NewString with an empty UTF-16 string.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    eskfoundation::base::IEskAutoReleasePool* pool = eskfoundation::base::AutoReleasePool::Push();
    if (input.ConsumeBool()) {
        NativeStringOf(input);
    } else {
        JavaStringOf(input);
    }
    // Early returns in the two helpers still arrive here; a failed check aborts the process
    // instead.
    pool->Pop();
    return 0;
}
