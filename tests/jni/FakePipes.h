// Pipe and server objects without a system pipe behind them, so that the exports can be driven
// and observed from C++: reads take queued chunks, writes are recorded, destruction is logged.
#pragma once

#include <jni.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/IEskType.h"
#include "eskfoundation/base/Ref.h"
#include "eskfoundation/data/UTF16String.h"
#include "eskfoundation/io/IEskNamedPipe.h"
#include "eskfoundation/io/IEskPipeServer.h"
#include "eskfoundation/system/Sys.h"

namespace esktest {

inline eskfoundation::Ref<eskfoundation::data::UTF16String> MakeName(const std::u16string& text) {
    return eskfoundation::data::UTF16String::Create(reinterpret_cast<const uint16_t*>(text.data()),
                                                    static_cast<int64_t>(text.size()));
}

class FakePipe final : public eskfoundation::io::IEskNamedPipe {
public:
    explicit FakePipe(std::vector<std::string>* log, const std::u16string& name = u"fake")
        : log_(log), name_(MakeName(name)) {}
    ~FakePipe() override { log_->push_back("~FakePipe"); }

    // Each queued chunk is one message: an empty one reads as 0 bytes, a longer one than the
    // buffer gives its first part and fails with ERROR_MORE_DATA, as a message-mode read does.
    // With nothing queued the peer has closed, and with `cancelledByClose` a Close of this end
    // cut the read: both give 0 and mark the stream ended. Unlike a real pipe's, the mark is
    // the last read's, since a test may queue more after the end. The last error left behind is
    // misleading on purpose (ERROR_BROKEN_PIPE after an empty message, ERROR_SUCCESS at the
    // end), so that only HasEnded can tell the two apart.
    int32_t Read(void* buffer, uint64_t count) override {
        log_->push_back("Read " + std::to_string(count));
        ended_ = false;
        if (cancelledByClose || incoming.empty()) {
            ended_ = true;
            SetLastError(ERROR_SUCCESS);
            return 0;
        }
        if (incoming.front().empty()) {
            incoming.pop_front();
            SetLastError(ERROR_BROKEN_PIPE);
            return 0;
        }
        std::string& next = incoming.front();
        const size_t size = std::min<size_t>(next.size(), static_cast<size_t>(count));
        std::memcpy(buffer, next.data(), size);
        next.erase(0, size);
        if (!next.empty()) {
            eskfoundation::system::RaiseSysError("ReadFile", ERROR_MORE_DATA);
        }
        incoming.pop_front();
        return static_cast<int32_t>(size);
    }

    int32_t Write(const void* buffer, uint64_t count) override {
        log_->push_back("Write " + std::to_string(count));
        const size_t size = std::min<size_t>(static_cast<size_t>(count), maxWrite);
        written.append(static_cast<const char*>(buffer), size);
        return static_cast<int32_t>(size);
    }

    void Flush() override { log_->push_back("Flush"); }
    void Close() override { log_->push_back("Close"); }
    void* Handle() const override { return nullptr; }
    double GetTimeout() const override { return timeout_; }
    void SetTimeout(double seconds) override {
        if (seconds < 0) {
            eskfoundation::base::RaiseIllegalArgument("timeout < 0");
        }
        timeout_ = seconds;
    }
    IEskChannel* OutChannel() override { return this; }
    uint32_t OutBufferSize() const override { return 0; }
    IEskChannel* InChannel() override { return this; }
    uint32_t InBufferSize() const override { return 0; }
    eskfoundation::data::IEskString* GetName() const override { return name_.Get(); }
    bool HasEnded() const override { return ended_; }
    // What Available reports.
    uint32_t available = 0;
    uint32_t Available() const override { return available; }

    std::deque<std::string> incoming;
    std::string written;
    size_t maxWrite = SIZE_MAX;
    bool cancelledByClose = false;

private:
    std::vector<std::string>* log_;
    eskfoundation::Ref<eskfoundation::data::UTF16String> name_;
    double timeout_ = 0;
    bool ended_ = false;
};

class FakeServer final : public eskfoundation::io::IEskPipeServer {
public:
    explicit FakeServer(std::vector<std::string>* log) : log_(log), name_(MakeName(u"server")) {}
    ~FakeServer() override { log_->push_back("~FakeServer"); }

    // Hands out a new pipe, autoreleased, as the real server does.
    eskfoundation::io::IEskChannel* Accept() override {
        log_->push_back("Accept");
        if (closed_) {
            eskfoundation::base::RaiseIllegalState("IEskPipeServer already closed");
        }
        return eskfoundation::AutoRelease(new FakePipe(log_, u"accepted"));
    }
    bool IsOpen() const override { return !closed_; }
    void Close() override { closed_ = true; }
    eskfoundation::data::IEskString* GetName() const override { return name_.Get(); }

private:
    std::vector<std::string>* log_;
    eskfoundation::Ref<eskfoundation::data::UTF16String> name_;
    bool closed_ = false;
};

// The units of a native string, for comparisons without a pool.
inline std::u16string Text(const eskfoundation::data::IEskString* string) {
    std::u16string text(static_cast<size_t>(string->Length()), u'\0');
    eskfoundation::data::GetAllChars(string, reinterpret_cast<uint16_t*>(text.data()));
    return text;
}

template <class T>
jlong HandleOf(T* object) {
    return static_cast<jlong>(
        reinterpret_cast<intptr_t>(static_cast<eskfoundation::IEskType*>(object)));
}

}  // namespace esktest
