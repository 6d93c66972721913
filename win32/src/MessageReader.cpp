/*
 * Reads length-prefixed messages from a stream socket through a read-ahead buffer that lives only
 * while it is needed. A read drains bytes in stream order: those given back by a cancelled read,
 * then the read-ahead, then the socket. `remaining_` and `inMessage_` carry the position inside a
 * message from one call to the next, so a read can stop anywhere and be taken up again. A peek
 * walks the same state with local copies and consumes nothing.
 */
#include "MessageReader.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <new>

#include "Internal.h"

namespace standin {

namespace {

// Also the most that EnsureBuffered can be asked to hold; Peek asks for exactly this much.
constexpr size_t kReadAheadSize = 64 * 1024;
// Payload reads at least this long go straight into the caller's buffer.
constexpr DWORD kDirectReadSize = kReadAheadSize / 2;
constexpr size_t kHeaderSize = 4;

}  // namespace

MessageReader::~MessageReader() { delete[] readAhead_; }

void MessageReader::GiveBack(const char* bytes, DWORD count) {
    if (count == 0) {
        return;
    }
    // On failure `remaining_` stays as it is, counting only the bytes still to come.
    if (!given_.Prepend(bytes, count)) {
        headLost_ = true;
        return;
    }
    // With 4 bytes taken of a 10-byte message, 6 remain; giving the 4 back makes it 10 again.
    // `inMessage_` is set too, so that the next read does not take payload for a header.
    remaining_ += count;
    inMessage_ = true;
}

bool MessageReader::TakeReadAhead() {
    if (readAhead_ == nullptr) {
        readAhead_ = new (std::nothrow) char[kReadAheadSize];
    }
    return readAhead_ != nullptr;
}

void MessageReader::ReleaseReadAheadIfEmpty() {
    if (aheadPosition_ == aheadLength_) {
        delete[] readAhead_;
        readAhead_ = nullptr;
        aheadPosition_ = aheadLength_ = 0;
    }
}

int MessageReader::EnsureBuffered(int fd, size_t need, int& flags) {
    while (aheadLength_ - aheadPosition_ < need) {
        // Moving the unread bytes to the front leaves room for the receive. A receive of length
        // zero would return 0 and pass for the end of the stream.
        if (aheadPosition_ > 0) {
            memmove(readAhead_, readAhead_ + aheadPosition_, aheadLength_ - aheadPosition_);
            aheadLength_ -= aheadPosition_;
            aheadPosition_ = 0;
        }
        const ssize_t got =
            recv(fd, readAhead_ + aheadLength_, kReadAheadSize - aheadLength_, flags);
        // The caller's `flags` change as well, so one read waits at most once; after an
        // interrupted wait the retry does not block and usually ends in EAGAIN.
        flags = MSG_DONTWAIT;
        if (got > 0) {
            aheadLength_ += static_cast<size_t>(got);
        } else if (got == 0) {
            return -1;
        } else if (errno != EINTR) {
            return errno == ECONNRESET ? -1 : errno;
        }
    }
    return 0;
}

DWORD MessageReader::Read(int fd, char* buffer, DWORD length, DWORD& done, bool messageMode,
                          bool blockFirst) {
    // Taken before anything is, so that a read without memory takes nothing. A read that goes
    // on (`done` > 0) has kept the buffer since its last call.
    if (!TakeReadAhead()) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const DWORD result = ReadInto(fd, buffer, length, done, messageMode, blockFirst);
    // Only a read that waits with nothing taken gives the buffer back: one that waits part way
    // through its message comes back for the rest soon, and a read that ends is most often
    // followed by the next.
    if (result == ERROR_IO_PENDING && done == 0) {
        // Part of a header may have arrived by now; the buffer is then not empty and is kept.
        ReleaseReadAheadIfEmpty();
    }
    return result;
}

DWORD MessageReader::ReadInto(int fd, char* buffer, DWORD length, DWORD& done, bool messageMode,
                              bool blockFirst) {
    int flags = blockFirst ? 0 : MSG_DONTWAIT;
    for (;;) {
        if (!inMessage_) {
            // The header is consumed only once all 4 bytes are there, so a partial one waits in
            // the read-ahead for the next call. Bytes 05 01 00 00 give a length of 261.
            const int state = EnsureBuffered(fd, kHeaderSize, flags);
            if (state != 0) {
                return FinishShortRead(state, done, messageMode);
            }
            const unsigned char* header =
                reinterpret_cast<unsigned char*>(readAhead_ + aheadPosition_);
            remaining_ =
                static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
                (static_cast<uint32_t>(header[2]) << 16) | (static_cast<uint32_t>(header[3]) << 24);
            aheadPosition_ += kHeaderSize;
            inMessage_ = true;
        }
        DWORD want = std::min<DWORD>(length - done, remaining_);
        // Given-back bytes are older than the read-ahead, so they must go first.
        if (want > 0 && given_.Held() > 0) {
            const DWORD take = static_cast<DWORD>(given_.Take(buffer + done, want));
            done += take;
            remaining_ -= take;
            want -= take;
        }
        const size_t buffered = aheadLength_ - aheadPosition_;
        if (want > 0 && buffered > 0) {
            const DWORD take = static_cast<DWORD>(std::min<size_t>(want, buffered));
            memcpy(buffer + done, readAhead_ + aheadPosition_, take);
            aheadPosition_ += take;
            done += take;
            remaining_ -= take;
            want -= take;
        }
        if (want > 0) {
            int state = 0;
            // The read-ahead is empty here, so receiving past it keeps the order. `want` never
            // exceeds the rest of the message, so the next header cannot land in the caller's
            // buffer.
            if (want >= kDirectReadSize) {
                const ssize_t got = recv(fd, buffer + done, want, flags);
                flags = MSG_DONTWAIT;
                if (got > 0) {
                    done += static_cast<DWORD>(got);
                    remaining_ -= static_cast<uint32_t>(got);
                } else {
                    state = got == 0 || errno == ECONNRESET ? -1 : errno;
                }
            } else {
                state = EnsureBuffered(fd, 1, flags);
            }
            // Only the direct receive gets here with EINTR, as EnsureBuffered retries by itself.
            if (state == EINTR) {
                continue;
            }
            if (state != 0) {
                return FinishShortRead(state, done, messageMode);
            }
            continue;
        }
        // An empty message also ends here: in message mode it completes a read with `done` at 0,
        // while in byte mode the loop goes on to the next header.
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

DWORD MessageReader::Peek(int fd, DWORD& total, DWORD& leftThisMessage) {
    if (!TakeReadAhead()) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    int flags = MSG_DONTWAIT;
    // Asking for the full buffer receives until it is full, the socket is drained or the stream
    // ends. The last two are no failure, since what is buffered still has to be counted.
    const int state = EnsureBuffered(fd, kReadAheadSize, flags);
    if (state != 0 && state != EAGAIN && state != -1) {
        return ErrorFromErrno(state);
    }
    uint64_t sum = 0;
    bool first = true;
    size_t position = aheadPosition_;
    uint32_t rest = inMessage_ ? remaining_ : 0;
    bool inMessage = inMessage_;
    leftThisMessage = 0;
    // Bytes given back are the first of the rest of the current message.
    const size_t given = given_.Held();
    if (inMessage && given > 0) {
        leftThisMessage = rest;
        first = false;
        sum = given;
        rest -= static_cast<uint32_t>(given);
    }
    for (;;) {
        if (!inMessage) {
            if (aheadLength_ - position < kHeaderSize) {
                break;
            }
            const auto* header = reinterpret_cast<const unsigned char*>(readAhead_ + position);
            rest = static_cast<uint32_t>(header[0]) | (static_cast<uint32_t>(header[1]) << 8) |
                   (static_cast<uint32_t>(header[2]) << 16) |
                   (static_cast<uint32_t>(header[3]) << 24);
            position += kHeaderSize;
        }
        if (first) {
            // This is the length from the header, even if not all of it has arrived. With a 3-byte
            // message and 2 bytes of a 5-byte one buffered, `leftThisMessage` is 3 and `total` is
            // 5.
            leftThisMessage = rest;
            first = false;
        }
        const size_t here = std::min<size_t>(rest, aheadLength_ - position);
        sum += here;
        position += here;
        // The message runs past the buffered bytes, so no further header can follow.
        if (here < rest) {
            break;
        }
        inMessage = false;
    }
    total = static_cast<DWORD>(std::min<uint64_t>(sum, 0xFFFFFFFFu));
    ReleaseReadAheadIfEmpty();
    // An empty message clears `first`, so it is not mistaken for the end of the stream.
    return state == -1 && first && sum == 0 ? ERROR_BROKEN_PIPE : ERROR_SUCCESS;
}

// No more bytes for now (EAGAIN), the end of the stream (-1) or a failure.
DWORD MessageReader::FinishShortRead(int state, DWORD done, bool messageMode) const {
    // In byte mode the bytes already taken complete the read, and the next read meets the end of
    // the stream. In message mode a part is not a result: the read stays pending or fails.
    if (!messageMode && done > 0) {
        return ERROR_SUCCESS;
    }
    if (state == EAGAIN) {
        return ERROR_IO_PENDING;
    }
    if (state == -1) {
        return ERROR_BROKEN_PIPE;
    }
    return ErrorFromErrno(state);
}

}  // namespace standin
