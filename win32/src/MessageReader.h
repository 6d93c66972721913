// The receiving half of a message pipe's framing: the stream carries each message as a 4-byte
// little-endian length followed by its bytes. The reader keeps what it has received ahead of
// the caller in its own buffer, so that it works over any connected stream socket, a pair made
// by socketpair included. That buffer is taken when bytes come and given back when a read has to
// wait with nothing in it, so that an idle connection holds no read-ahead.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "GivenBack.h"

namespace standin {

class MessageReader {
public:
    MessageReader() = default;
    ~MessageReader();
    MessageReader(const MessageReader&) = delete;
    MessageReader& operator=(const MessageReader&) = delete;

    // True while the read-ahead buffer is held.
    bool HoldsReadAhead() const { return readAhead_ != nullptr; }

    // Bytes taken from the socket or given back wait here for a read: the socket alone no
    // longer tells whether a read has to wait.
    bool HasBuffered() const { return aheadPosition_ < aheadLength_ || given_.Held() > 0; }

    // Carries one read forward from the socket `fd` into `buffer`, which holds
    // `length` bytes of which `done` are filled by earlier calls for the same read; `done`
    // grows by what this call takes. In message read mode a read takes one message, or as much
    // of it as fits; in byte read mode it takes what is there, across message boundaries. With
    // `blockFirst` the call's first receive waits for bytes as the socket's blocking mode and
    // receive timeout allow; every other receive takes only what is there.
    // Returns
    //   ERROR_SUCCESS      the read is complete with `done` bytes,
    //   ERROR_MORE_DATA    the buffer is full and the message goes on (message read mode),
    //   ERROR_BROKEN_PIPE  the stream has ended (a message cut short stays cut short),
    //   ERROR_IO_PENDING   nothing more for now (or the waiting receive was interrupted or
    //                      timed out): call again once `fd` is readable,
    //   ERROR_NOT_ENOUGH_MEMORY  no memory for the read-ahead buffer; the call took nothing,
    // or the Win32 code of a receive failure.
    DWORD Read(int fd, char* buffer, DWORD length, DWORD& done, bool messageMode,
               bool blockFirst = false);

    // Takes what the socket `fd` holds into the read-ahead buffer, without waiting, and counts
    // the bytes of the messages there as PeekNamedPipe does: `total` the rest of the current
    // message and every message behind it, `leftThisMessage` the rest of the message the next
    // read takes. Returns ERROR_SUCCESS, ERROR_BROKEN_PIPE once the stream has ended and nothing
    // is left, ERROR_NOT_ENOUGH_MEMORY when there is no memory for the read-ahead buffer, or the
    // Win32 code of a receive failure.
    DWORD Peek(int fd, DWORD& total, DWORD& leftThisMessage);

    // Takes back the `count` bytes that a read which is given up (cancelled) had taken of the
    // message it was in, the first bytes of that message, so that the next read gets the whole
    // message. When there is no memory to keep them, the rest of the message is read as it
    // comes, and the read that ends it in message read mode fails with ERROR_MORE_DATA: its
    // start is gone, and it must not pass for a whole message.
    void GiveBack(const char* bytes, DWORD count);

private:
    // 0 once the buffer holds `need` bytes, else EAGAIN, -1 for the end of the stream, or the
    // errno of the failure.
    // `flags` are those of the next receive; every receive after it takes only what is there.
    int EnsureBuffered(int fd, size_t need, int& flags);
    DWORD ReadInto(int fd, char* buffer, DWORD length, DWORD& done, bool messageMode,
                   bool blockFirst);
    DWORD FinishShortRead(int state, DWORD done, bool messageMode) const;
    bool TakeReadAhead();
    void ReleaseReadAheadIfEmpty();

    // Null while nothing is buffered ahead and no read is under way.
    char* readAhead_ = nullptr;
    size_t aheadPosition_ = 0;
    size_t aheadLength_ = 0;
    bool inMessage_ = false;
    uint32_t remaining_ = 0;
    // Bytes given back, which come before the read-ahead (all of them payload of the message
    // being read).
    GivenBack given_;
    // The start of the message being read was lost.
    bool headLost_ = false;
};

}  // namespace standin
