// A model of a message pipe's incoming stream for the fuzz targets of the stand-in's reading
// side. The input writes a stream of frames and raw bytes (any declared length, cut anywhere,
// zero-length messages), hands it to the socket in pieces of any size, and reads with any sizes
// in message or byte read mode, switching mode also while a read waits. The model says what
// each read must give: in message read mode one message, or ERROR_MORE_DATA with a full buffer
// and the rest in the next reads; in byte read mode what is there across messages; a wait only
// when the socket holds too little; the end of the stream only after the writer has shut it.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzzmodel {

constexpr size_t kMaxStream = 1 << 20;

[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

inline void Check(bool condition, const char* what) {
    if (!condition) Fail(what);
}

struct Frame {
    size_t payloadAt;
    uint32_t length;
};

class Stream {
public:
    // Writes into `writer`, which the channel owns.
    explicit Stream(int writer) : writer_(writer) {}
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    bool Full() const { return sent_.size() >= kMaxStream || shut_; }
    bool Shut() const { return shut_; }
    bool AllDelivered() const { return delivered_ == sent_.size(); }

    // Queues bytes; the reference parse follows the stream as far as its headers are complete.
    void Queue(const uint8_t* bytes, size_t count) {
        count = std::min(count, kMaxStream - sent_.size());
        sent_.insert(sent_.end(), bytes, bytes + count);
        while (nextHeader_ + 4 <= sent_.size()) {
            const uint8_t* h = sent_.data() + nextHeader_;
            const uint32_t length = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<uint32_t>(h[3]) << 24);
            frames_.push_back({nextHeader_ + 4, length});
            nextHeader_ += 4 + static_cast<size_t>(length);
        }
    }

    // Hands at most `limit` queued bytes to the socket, as many as it takes now.
    void Deliver(size_t limit) {
        while (limit > 0 && delivered_ < sent_.size()) {
            const size_t count = std::min(limit, sent_.size() - delivered_);
            const ssize_t n =
                send(writer_, sent_.data() + delivered_, count, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                Check(errno == EAGAIN || errno == EINTR, "send failed");
                if (errno == EAGAIN) return;
                continue;
            }
            delivered_ += static_cast<size_t>(n);
            limit -= static_cast<size_t>(n);
        }
    }

    void Shutdown() {
        Check(AllDelivered(), "shut before everything was delivered");
        shutdown(writer_, SHUT_WR);
        shut_ = true;
    }

    // The frame at `index`, when its header has reached the socket.
    const Frame* Delivered(size_t index) const {
        if (index >= frames_.size() || frames_[index].payloadAt > delivered_) return nullptr;
        return &frames_[index];
    }
    // Payload bytes of a frame that have reached the socket.
    size_t DeliveredPayload(const Frame& f) const {
        return std::min<size_t>(f.length, delivered_ - f.payloadAt);
    }
    const uint8_t* Payload(const Frame& f) const { return sent_.data() + f.payloadAt; }

private:
    const int writer_;
    std::vector<uint8_t> sent_;
    size_t delivered_ = 0;
    size_t nextHeader_ = 0;
    std::vector<Frame> frames_;
    bool shut_ = false;
};

// Where the reader must be: frame `message`, `offset` bytes into its payload.
struct Position {
    size_t message = 0;
    size_t offset = 0;
};

// Runs the input against `Channel`, which delivers the reads: Channel::WriterFd() is the
// socket the peer writes to, and Channel::Read(buffer, length, done, messageMode, carryOn)
// starts a read (or carries on the waiting one) and returns ERROR_SUCCESS, ERROR_MORE_DATA,
// ERROR_IO_PENDING, ERROR_BROKEN_PIPE or another code, with `done` the bytes of a finished read.
// Channel::Cancel(buffer, length, done, messageMode) gives the waiting read up: it takes what is
// there first, and returns what Read would have, or ERROR_OPERATION_ABORTED when the read ended
// without any of its message (it consumed nothing).
// Channel::kEmptyReads tells whether reads of no bytes go through the framing.
template <class Channel>
class Run {
public:
    Run(FuzzedDataProvider& input, Channel& channel)
        : input_(input), channel_(channel), stream_(channel.WriterFd()) {}

    void Step() {
        switch (input_.ConsumeIntegralInRange(0, 5)) {
            case 0:
                QueueFrame();
                break;
            case 1: {
                if (stream_.Full()) break;
                const std::string raw = input_.ConsumeRandomLengthString(64);
                stream_.Queue(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
                break;
            }
            case 2:
                stream_.Deliver(input_.ConsumeBool() ? input_.ConsumeIntegralInRange<size_t>(1, 16)
                                                     : input_.ConsumeIntegralInRange<size_t>(1, 80000));
                break;
            case 3:
                Read(ReadSize(), input_.ConsumeBool());
                break;
            case 4:
                Cancel();
                break;
            default:
                if (!stream_.Shut() && input_.ConsumeIntegralInRange(0, 3) == 0) DeliverAllAndShut();
                break;
        }
    }

    // Delivers the rest, perhaps shuts the stream, and reads until the reader must wait or the
    // stream has ended.
    void Finish() {
        const bool shut = input_.ConsumeBool();
        if (shut && !stream_.Shut()) DeliverAllAndShut();
        for (;;) {
            stream_.Deliver(SIZE_MAX);
            if (ended_) return;
            const bool waited = Read(65536, true);
            if (waited && stream_.AllDelivered()) return;
        }
    }

    bool Ended() const { return ended_; }

private:
    DWORD ReadSize() {
        switch (input_.ConsumeIntegralInRange(0, 2)) {
            case 0:
                return input_.ConsumeIntegralInRange<DWORD>(0, 16);
            case 1:
                return input_.ConsumeIntegralInRange<DWORD>(0, 300);
            default:
                return input_.ConsumeIntegralInRange<DWORD>(0, 70000);
        }
    }

    void QueueFrame() {
        if (stream_.Full()) return;
        uint32_t length;
        switch (input_.ConsumeIntegralInRange(0, 3)) {
            case 0:
                length = input_.ConsumeIntegralInRange<uint32_t>(0, 2);
                break;
            case 1:
                length = input_.ConsumeIntegralInRange<uint32_t>(0, 300);
                break;
            case 2:
                length = input_.ConsumeIntegralInRange<uint32_t>(0, 70000);
                break;
            default:
                // Any length a hostile peer may announce; the stream is cut long before.
                length = input_.ConsumeIntegral<uint32_t>();
                break;
        }
        // Bytes of the payload sent now: all of it, or a cut.
        size_t count = length;
        if (input_.ConsumeIntegralInRange(0, 3) == 0) {
            count = input_.ConsumeIntegralInRange<size_t>(0, length);
        }
        count = std::min(count, kMaxStream);
        std::vector<uint8_t> frame(4 + count);
        for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
        // Payload bytes that tell their place, so that a byte from the wrong offset shows.
        uint32_t seed = input_.ConsumeIntegral<uint32_t>();
        for (size_t i = 0; i < count; ++i) {
            seed = seed * 1103515245u + 12345u;
            frame[4 + i] = static_cast<uint8_t>(seed >> 16);
        }
        stream_.Queue(frame.data(), frame.size());
    }

    void DeliverAllAndShut() {
        while (!stream_.AllDelivered()) {
            stream_.Deliver(SIZE_MAX);
            // A full socket drains through reads.
            if (!stream_.AllDelivered() && !ended_) Read(65536, false);
            if (ended_) return;
        }
        stream_.Shutdown();
    }

    // Issues or carries on a read; true when the reader has to wait for more bytes.
    bool Read(DWORD size, bool messageMode) {
        if (ended_) {
            if (!Channel::kEmptyReads && size == 0) size = 1;
            std::vector<char> buffer(size);
            DWORD done = 0;
            Check(channel_.Read(buffer.data(), size, done, messageMode, false) == ERROR_BROKEN_PIPE,
                  "a read after the end did not fail with ERROR_BROKEN_PIPE");
            return false;
        }
        const bool carryOn = pending_;
        if (!pending_) {
            // Byte read mode takes what is there; a read of nothing would tell nothing.
            if ((!messageMode || !Channel::kEmptyReads) && size == 0) size = 1;
            buffer_.assign(size, 0);
            done_ = 0;
        } else if (!messageMode && buffer_.empty()) {
            messageMode = true;
        }
        // A waiting read may go on in the other read mode, as after SetNamedPipeHandleState:
        // in byte read mode it then ends with the part it has.
        messageMode_ = messageMode;
        const DWORD result = channel_.Read(buffer_.data(), static_cast<DWORD>(buffer_.size()),
                                           done_, messageMode_, carryOn);
        Check(done_ <= buffer_.size(), "read beyond the buffer");
        pending_ = result == ERROR_IO_PENDING;
        if (messageMode_) {
            CheckMessageRead(result);
        } else {
            CheckByteRead(result);
        }
        return pending_;
    }

    // Gives up the waiting read: it ends as a read would, or consumes nothing of the stream.
    void Cancel() {
        if (!pending_ || ended_) return;
        const DWORD result = channel_.Cancel(buffer_.data(), static_cast<DWORD>(buffer_.size()),
                                             done_, messageMode_);
        pending_ = false;
        if (result == ERROR_OPERATION_ABORTED) {
            // A byte read that looked at the stream first has gone through the headers of the
            // empty messages there, as one that waited does.
            if (!messageMode_) Advance(0, true);
            return;
        }
        Check(result != ERROR_IO_PENDING, "a cancelled read stayed pending");
        Check(done_ <= buffer_.size(), "read beyond the buffer");
        if (messageMode_) {
            CheckMessageRead(result);
        } else {
            CheckByteRead(result);
        }
    }

    // The bytes the reader gave match the payload from `at` on.
    void CheckBytes(Position at, size_t count, bool crossFrames) {
        size_t checked = 0;
        while (checked < count) {
            const Frame* f = stream_.Delivered(at.message);
            Check(f != nullptr, "bytes from a frame whose header never came");
            const size_t take = std::min(count - checked, f->length - at.offset);
            Check(take <= stream_.DeliveredPayload(*f) - at.offset, "bytes the peer never sent");
            Check(std::memcmp(buffer_.data() + checked, stream_.Payload(*f) + at.offset, take) == 0,
                  "bytes differ from those sent");
            checked += take;
            at.offset += take;
            if (at.offset == f->length) {
                Check(crossFrames || checked == count, "a message read crossed a message end");
                ++at.message;
                at.offset = 0;
            }
        }
    }

    void CheckMessageRead(DWORD result) {
        const Frame* f = stream_.Delivered(position_.message);
        const size_t size = buffer_.size();
        // Enough is there when the message's end or a full buffer's worth has come.
        bool enough = false;
        if (f != nullptr) {
            const size_t left = f->length - position_.offset;
            const size_t need = std::min(left, size);
            enough = stream_.DeliveredPayload(*f) - position_.offset >= need;
        }
        switch (result) {
            case ERROR_SUCCESS:
                Check(f != nullptr && done_ == f->length - position_.offset,
                      "a message read did not end with its message");
                CheckBytes(position_, done_, false);
                ++position_.message;
                position_.offset = 0;
                break;
            case ERROR_MORE_DATA:
                Check(f != nullptr && done_ == size && f->length - position_.offset > size,
                      "ERROR_MORE_DATA without a full buffer and more to come");
                CheckBytes(position_, done_, false);
                position_.offset += done_;
                break;
            case ERROR_IO_PENDING:
                Check(!enough, "waited although the message was there");
                break;
            case ERROR_BROKEN_PIPE:
                Check(stream_.Shut() && !enough, "the stream ended early");
                CheckBytes(position_, done_, false);
                ended_ = true;
                break;
            default:
                Fail("a message read failed");
        }
    }

    // Payload bytes there beyond the position, over frames whose headers have come.
    size_t Available() const {
        size_t total = 0;
        Position at = position_;
        while (const Frame* f = stream_.Delivered(at.message)) {
            const size_t there = stream_.DeliveredPayload(*f) - at.offset;
            total += there;
            if (stream_.DeliveredPayload(*f) < f->length) break;
            ++at.message;
            at.offset = 0;
        }
        return total;
    }

    // Moves past `count` payload bytes; past zero-length messages too when `skipEmpty`, as a
    // byte read that ran out of bytes has gone through every header that came.
    void Advance(size_t count, bool skipEmpty) {
        while (count > 0) {
            const Frame* f = stream_.Delivered(position_.message);
            const size_t take = std::min(count, f->length - position_.offset);
            position_.offset += take;
            count -= take;
            if (position_.offset == f->length) {
                ++position_.message;
                position_.offset = 0;
            }
        }
        if (skipEmpty) {
            while (const Frame* f = stream_.Delivered(position_.message)) {
                if (f->length != position_.offset) break;
                ++position_.message;
                position_.offset = 0;
            }
        }
    }

    void CheckByteRead(DWORD result) {
        const size_t available = Available();
        switch (result) {
            case ERROR_SUCCESS:
                Check(done_ > 0 && (done_ == buffer_.size() || done_ == available),
                      "a byte read left bytes behind or gave none");
                CheckBytes(position_, done_, true);
                Advance(done_, done_ < buffer_.size());
                break;
            case ERROR_IO_PENDING:
                Check(done_ == 0 && available == 0, "waited although bytes were there");
                Advance(0, true);
                break;
            case ERROR_BROKEN_PIPE:
                Check(stream_.Shut() && done_ == 0 && available == 0, "the stream ended early");
                ended_ = true;
                break;
            default:
                Fail("a byte read gave an unexpected result");
        }
    }

    FuzzedDataProvider& input_;
    Channel& channel_;
    Stream stream_;
    Position position_;
    std::vector<char> buffer_;
    DWORD done_ = 0;
    bool messageMode_ = true;
    bool pending_ = false;
    bool ended_ = false;
};

}  // namespace fuzzmodel
