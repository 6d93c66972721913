/*
 * Carries messages over a byte ring by putting a four-byte length before each one, or passes plain
 * bytes through when framing is off. The writer stages header and payload and then publishes them;
 * the reader consumes the header, then counts the payload down. Both keep their place in a message
 * between calls, so a transfer that ends with ERROR_IO_PENDING goes on when called again with the
 * same buffer and `done`. The ring's fault is checked after its fill level is read and before any
 * byte is used.
 */
#include "RingFraming.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace standin {

namespace {

constexpr size_t kHeaderSize = 4;

// Low byte first whatever the host's order: 2C 01 00 00 gives 300. The caller must have seen four
// bytes available at `offset`.
uint32_t HeaderAt(const RingConsumer& ring, size_t offset) {
    unsigned char h[kHeaderSize];
    ring.CopyOut(offset, h, kHeaderSize);
    return static_cast<uint32_t>(h[0]) | (static_cast<uint32_t>(h[1]) << 8) |
           (static_cast<uint32_t>(h[2]) << 16) | (static_cast<uint32_t>(h[3]) << 24);
}

}  // namespace

// Returned bytes belong to the current message and precede what the ring still holds of it, so
// `remaining_` grows by their count. If they can't be kept, the message's end reports the loss.
void RingReader::GiveBack(const char* bytes, DWORD count) {
    if (count == 0) {
        return;
    }
    if (!given_.Prepend(bytes, count)) {
        headLost_ = true;
        return;
    }
    remaining_ += count;
    inMessage_ = true;
}

DWORD RingReader::Read(RingConsumer& ring, char* buffer, DWORD length, DWORD& done,
                       bool messageMode, bool peerGone) {
    // A ring that the peer broke once stays broken, whatever is left in hand.
    if (ring.Fault() != RingFault::kNone) {
        return ERROR_BROKEN_PIPE;
    }
    if (!framed_) {
        const size_t there = ring.Available();
        if (ring.Fault() != RingFault::kNone) {
            return ERROR_BROKEN_PIPE;
        }
        const DWORD take = static_cast<DWORD>(std::min<size_t>(length - done, there));
        ring.CopyOut(0, buffer + done, take);
        ring.Consume(take);
        done += take;
        return done > 0 || length == 0 ? ERROR_SUCCESS : FinishShortRead(peerGone, done, false);
    }
    for (;;) {
        if (!inMessage_) {
            const size_t there = ring.Available();
            if (ring.Fault() != RingFault::kNone) {
                return ERROR_BROKEN_PIPE;
            }
            if (there < kHeaderSize) {
                return FinishShortRead(peerGone, done, messageMode);
            }
            // The header leaves the ring at once, so `remaining_` and `inMessage_` are the only
            // record of the message if the read stops here.
            remaining_ = HeaderAt(ring, 0);
            ring.Consume(kHeaderSize);
            inMessage_ = true;
        }
        DWORD want = std::min<DWORD>(length - done, remaining_);
        if (want > 0 && given_.Held() > 0) {
            const DWORD take = static_cast<DWORD>(given_.Take(buffer + done, want));
            done += take;
            remaining_ -= take;
            want -= take;
        }
        if (want > 0) {
            const size_t there = ring.Available();
            if (ring.Fault() != RingFault::kNone) {
                return ERROR_BROKEN_PIPE;
            }
            const DWORD take = static_cast<DWORD>(std::min<size_t>(want, there));
            ring.CopyOut(0, buffer + done, take);
            ring.Consume(take);
            done += take;
            remaining_ -= take;
            if (take < want) {
                return FinishShortRead(peerGone, done, messageMode);
            }
        }
        // Tested before the full buffer, so an exact fit ends the message. Ten bytes read into a
        // buffer of four give ERROR_MORE_DATA with 6 remaining; a buffer of six then gets
        // ERROR_SUCCESS.
        if (remaining_ == 0) {
            inMessage_ = false;
            const bool cut = headLost_;
            headLost_ = false;
            if (messageMode) {
                return cut ? ERROR_MORE_DATA : ERROR_SUCCESS;
            }
        }
        if (done == length) {
            return messageMode && inMessage_ ? ERROR_MORE_DATA : ERROR_SUCCESS;
        }
    }
}

// Walks the headers without consuming anything. With a whole 5-byte message and 1 byte of a 3-byte
// one in the ring, `total` is 6 and `leftThisMessage` 5; headers are not counted.
DWORD RingReader::Peek(RingConsumer& ring, DWORD& total, DWORD& leftThisMessage, bool peerGone) {
    const size_t there = ring.Available();
    if (ring.Fault() != RingFault::kNone) {
        total = leftThisMessage = 0;
        return ERROR_BROKEN_PIPE;
    }
    if (!framed_) {
        total = leftThisMessage = static_cast<DWORD>(there);
        return peerGone && there == 0 ? ERROR_BROKEN_PIPE : ERROR_SUCCESS;
    }
    uint64_t sum = 0;
    bool first = true;
    size_t position = 0;
    uint32_t rest = inMessage_ ? remaining_ : 0;
    bool inMessage = inMessage_;
    leftThisMessage = 0;
    const size_t given = given_.Held();
    if (inMessage && given > 0) {
        leftThisMessage = rest;
        first = false;
        sum = given;
        rest -= static_cast<uint32_t>(given);
    }
    for (;;) {
        if (!inMessage) {
            if (there - position < kHeaderSize) {
                break;
            }
            rest = HeaderAt(ring, position);
            position += kHeaderSize;
        }
        if (first) {
            leftThisMessage = rest;
            first = false;
        }
        // Bounded by what is there, so `position` never passes `there` and the unsigned
        // subtractions can't wrap.
        const size_t here = std::min<size_t>(rest, there - position);
        sum += here;
        position += here;
        if (here < rest) {
            break;
        }
        inMessage = false;
    }
    total = static_cast<DWORD>(std::min<uint64_t>(sum, 0xFFFFFFFFu));
    // An empty message clears `first`, so it still counts as something to read after the peer has
    // gone.
    return peerGone && first && sum == 0 ? ERROR_BROKEN_PIPE : ERROR_SUCCESS;
}

// Byte mode is content with any bytes; message mode must wait for the rest, even with some already
// copied.
DWORD RingReader::FinishShortRead(bool ended, DWORD done, bool messageMode) const {
    if (!messageMode && done > 0) {
        return ERROR_SUCCESS;
    }
    return ended ? ERROR_BROKEN_PIPE : ERROR_IO_PENDING;
}

DWORD RingWriter::Write(RingProducer& ring, const char* bytes, DWORD length, DWORD& done) {
    for (;;) {
        size_t room = ring.Room();
        if (ring.Fault() != RingFault::kNone) {
            return ERROR_BROKEN_PIPE;
        }
        if (framed_ && !headerSent_) {
            // The header goes out with the first part, or alone for an empty message.
            if (room < kHeaderSize + std::min<size_t>(length, 1)) {
                return ERROR_IO_PENDING;
            }
            const unsigned char header[kHeaderSize] = {
                static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
            ring.Stage(header, kHeaderSize);
            room -= kHeaderSize;
            headerSent_ = true;
        }
        // May be less than the rest of the message; `headerSent_` then keeps the next call from
        // sending a second header.
        const size_t take = std::min<size_t>(room, length - done);
        ring.Stage(bytes + done, take);
        ring.Publish();
        done += static_cast<DWORD>(take);
        if (done == length) {
            headerSent_ = false;
            return ERROR_SUCCESS;
        }
        if (take == 0) {
            return ERROR_IO_PENDING;
        }
    }
}

}  // namespace standin
