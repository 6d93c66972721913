// A pipe's byte stream over one direction of a SharedRing: in a message pipe each message is a
// 4-byte little-endian length and then its bytes, as on the socket, so that a message of any
// size streams through a ring of any capacity. The reader gives the reads of the socket path's
// MessageReader: one message per read in message read mode (ERROR_MORE_DATA for a short
// buffer, the rest left for the next read), what is there across messages in byte read mode.
#pragma once

#include <windows.h>

#include <cstdint>

#include "GivenBack.h"
#include "SharedRing.h"

namespace standin {

class RingReader {
public:
    // `framed`: the stream carries message headers (a message pipe).
    explicit RingReader(bool framed) : framed_(framed) {}
    RingReader(const RingReader&) = delete;
    RingReader& operator=(const RingReader&) = delete;

    // Carries one read forward from `ring` into `buffer` as MessageReader::Read does from a
    // socket, without waiting. `peerGone` says the peer had gone before this call: a read that
    // then runs out of bytes has met the end of the stream. Returns ERROR_SUCCESS,
    // ERROR_MORE_DATA, ERROR_IO_PENDING (nothing more for now) or ERROR_BROKEN_PIPE (the end
    // of the stream, or a ring the peer broke: ring.Fault() says which).
    DWORD Read(RingConsumer& ring, char* buffer, DWORD length, DWORD& done, bool messageMode,
               bool peerGone);

    // Counts what the ring holds as PeekNamedPipe does: `total` the rest of the current
    // message and every message behind it, `leftThisMessage` the rest of the message the next
    // read takes (for a byte pipe: both what is there). ERROR_BROKEN_PIPE once the peer has
    // gone and nothing is left, else ERROR_SUCCESS.
    DWORD Peek(RingConsumer& ring, DWORD& total, DWORD& leftThisMessage, bool peerGone);

    // Takes back the `count` first bytes of the message being read that a cancelled read had
    // taken, as MessageReader::GiveBack does.
    void GiveBack(const char* bytes, DWORD count);

private:
    DWORD FinishShortRead(bool ended, DWORD done, bool messageMode) const;

    const bool framed_;
    bool inMessage_ = false;
    uint32_t remaining_ = 0;
    GivenBack given_;
    bool headLost_ = false;
};

class RingWriter {
public:
    explicit RingWriter(bool framed) : framed_(framed) {}

    // Carries one write of `length` bytes forward into `ring`, without waiting; `done` counts
    // the payload bytes written by this and earlier calls for the same write. In a message
    // pipe the header goes out with the first part. Returns ERROR_SUCCESS once all is written,
    // ERROR_IO_PENDING while the ring is full, ERROR_BROKEN_PIPE when the peer broke the ring.
    DWORD Write(RingProducer& ring, const char* bytes, DWORD length, DWORD& done);

    // Whether the current write's header is in the ring already; Reset() forgets the write
    // (one that was cancelled), so that the next one starts with its own header.
    bool HeaderSent() const { return headerSent_; }
    void Reset() { headerSent_ = false; }

private:
    const bool framed_;
    bool headerSent_ = false;
};

}  // namespace standin
