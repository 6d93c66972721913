// Shared by the pipe tests and the peer program: unique pipe names, strings, and the bound that
// every wait in these tests keeps to.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "eskfoundation/base/AutoReleasePool.h"
#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/data/IEskString.h"
#include "eskfoundation/data/UTF16String.h"

namespace pipetest {

using namespace std::chrono_literals;

// No wait of a test lasts longer than this; a broken build fails instead of hanging.
constexpr auto kBound = std::chrono::seconds(10);
// The pipe timeout, in seconds, of every connection a test reads from or writes to.
constexpr double kPipeTimeout = 10.0;

inline std::u16string Utf16(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

inline std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// The full path of a pipe for `suffix`.
inline std::string PipePath(const std::string& suffix) {
    return "\\\\.\\pipe\\quenbry-io-test-" + suffix;
}

// A suffix that no other test, and no parallel run, uses: the process id and a counter.
inline std::string UniqueSuffix(const char* what) {
    static std::atomic<int> counter{0};
    return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++) + "-" + what;
}

// A string for `text`, handed to the current autorelease pool.
inline eskfoundation::data::UTF16String* String(const std::string& text) {
    const std::u16string units = Utf16(text);
    return eskfoundation::data::UTF16String::CreateAutoreleased(
        reinterpret_cast<const uint16_t*>(units.data()), static_cast<int64_t>(units.size()));
}

inline std::string Text(const eskfoundation::data::IEskString* string) {
    return string != nullptr ? std::string(string->CString()) : std::string("<null>");
}

inline std::string Text(const eskfoundation::base::IEskException& exception) {
    return Text(exception.Message());
}

// The platform's text for a code, as system-error messages show it.
inline std::string SystemText(DWORD code) {
    WCHAR buffer[512];
    DWORD count = FormatMessageW(0x1000, nullptr, code, 0x400, buffer, 512, nullptr);
    if (count == 0) {
        return "N/A";
    }
    while (count > 0 && (buffer[count - 1] == 13 || buffer[count - 1] == 10)) {
        --count;
    }
    return Narrow(std::u16string(reinterpret_cast<const char16_t*>(buffer), count));
}

// A thread's own autorelease pool for the life of the scope.
class ThreadPool {
public:
    ThreadPool() : scope_(eskfoundation::base::AutoReleasePool::Push()) {}

private:
    eskfoundation::base::AutoReleaseScope scope_;
};

// Waits until `flag` is set or the bound has passed; returns the flag.
inline bool WaitFor(const std::atomic<bool>& flag, std::chrono::milliseconds bound = kBound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!flag.load() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flag.load();
}

}  // namespace pipetest

namespace pipetest {

// The messages that the exchange tests send, in this order: empty, one byte, 8 KiB, 4 MiB.
constexpr size_t kMessageSizes[] = {0, 1, 8 * 1024, 4 * 1024 * 1024};
constexpr size_t kLargestMessage = 4 * 1024 * 1024;

// The content of a message of `size` bytes: its bytes depend on the size, so that a message cut
// or glued to another one does not compare equal.
inline std::string Message(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 31 + size) & 0xFF);
    }
    return bytes;
}

}  // namespace pipetest
