// Bounded checks shared by the pipe server's tests: opening a client once an instance is free,
// a connection's two ends, and a server's recovery after an instance it could not make.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "PipeFixture.h"
#include "eskfoundation/system/EskSysError.h"

namespace pipetest {

// Checks that `client` and `accepted` are the two ends of one connection.
inline void ExpectConnected(eskfoundation::io::IEskNamedPipe* client,
                            eskfoundation::io::IEskNamedPipe* accepted, const char* word) {
    client->SetTimeout(kPipeTimeout);
    accepted->SetTimeout(kPipeTimeout);
    const int32_t length = static_cast<int32_t>(std::string(word).size());
    char buffer[32];
    ASSERT_EQ(client->Write(word, length), length);
    ASSERT_EQ(accepted->Read(buffer, sizeof buffer), length);
    EXPECT_EQ(std::string(buffer, length), word);
    ASSERT_EQ(accepted->Write(word, length), length);
    ASSERT_EQ(client->Read(buffer, sizeof buffer), length);
    EXPECT_EQ(std::string(buffer, length), word);
}

// What an open does while the name has no instance at all (2).
enum class WhenMissing { kFail, kRetry };

// Opens a client of the server's name as soon as the server has an instance free for it: a busy
// name (231) is tried again, and so is a missing one with kRetry (after a failed connect the
// server has no instance until its next Accept makes one). The tries end with the bound, raising
// the last error, so that a server that never frees an instance fails the test instead of
// hanging it. The caller owns the result.
inline eskfoundation::io::IEskNamedPipe* OpenWhenFree(eskfoundation::data::IEskString* name,
                                                      WhenMissing missing) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
        try {
            return eskfoundation::Retain(eskfoundation::io::CreateStreamPipe(name, 3));
        } catch (const eskfoundation::system::EskSysError& error) {
            const bool later =
                error.Code() == ERROR_PIPE_BUSY ||
                (missing == WhenMissing::kRetry && error.Code() == ERROR_FILE_NOT_FOUND);
            if (!later || std::chrono::steady_clock::now() > deadline) throw;
        }
        SwitchToThread();
    }
}

// The next Accept makes the instance that the server could not make before, once that is
// possible, and hands its client over.
inline void ExpectRecovery(eskfoundation::io::IEskPipeServer* server,
                           eskfoundation::data::IEskString* name, WhenMissing missing) {
    eskfoundation::io::IEskNamedPipe* late = nullptr;
    Worker opener([&] { late = OpenWhenFree(name, missing); });
    eskfoundation::io::IEskNamedPipe* accepted = PipeFixture::Accept(server);
    ASSERT_TRUE(opener.Finish());
    ASSERT_EQ(opener.Failure(), "");
    ASSERT_NE(late, nullptr);
    eskfoundation::AutoRelease(late);
    ExpectConnected(late, accepted, "again");
}

}  // namespace pipetest
