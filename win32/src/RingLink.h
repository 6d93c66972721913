// What a pipe end needs to move its bytes through a SharedRing once both ends agreed on one:
// the switch, the client's mark that it will offer, the server's notice of that mark, and per
// end the ring, its two framings, their spins and one pollable descriptor per half.
#pragma once

#include <windows.h>

#include <atomic>

#include "RingFraming.h"
#include "RingSwitch.h"
#include "RingWait.h"
#include "SharedRing.h"

namespace standin {

// Where an end's bytes go, and why not through a ring.
enum class RingPath {
    kSocket,       // never offered: the path is off, or the peer cannot take part
    kAwaitOffer,   // server: the client marked its socket, its offer is the stream's start
    kAwaitAnswer,  // client: the offer went out, the server's answer has not come
    kRing,         // both ends move their bytes through the ring
    kRefused,      // an offer was made and declined; the socket carries the bytes
    kNoAnswer,     // the peer went before the hand-shake ended, or it was cut
};

// For a client socket before its connect: binds it to an abstract name of a fixed prefix and
// random rest, which tells the server that an offer is coming. False when it cannot be bound.
bool MarkOfferingClient(int socket);
// For an accepted socket: whether its client marked itself so.
bool ClientWillOffer(int socket);

// The capacity of the ring that carries one direction of the connection on `socket`, whose
// buffer size was asked as `bufferSize`: at least what the socket's send buffer takes, so that
// a writer may leave as much unread as it could over the socket.
uint32_t RingCapacity(int socket, uint32_t bufferSize);

// One end's ring and what moves bytes through it. Reads and writes are guarded by the pipe
// end's read and write locks.
class RingLink {
public:
    explicit RingLink(bool framed) : reader_(framed), writer_(framed), raw_(false) {}
    ~RingLink();
    RingLink(const RingLink&) = delete;
    RingLink& operator=(const RingLink&) = delete;

    SharedRing& Ring() { return ring_; }
    RingReader& Reader() { return reader_; }
    RingWriter& Writer() { return writer_; }
    // Writes raw bytes: the rest of a message whose write was cancelled, header included.
    RingWriter& RawWriter() { return raw_; }
    RingSpin& ReadSpin() { return readSpin_; }
    RingSpin& WriteSpin() { return writeSpin_; }

    // The pollable descriptor of a half, made when the half first waits (under its lock):
    // it holds the half's eventfd and `socket`, whose hang-up tells of the peer's end. False
    // with errno when it cannot be made. An end that never waits costs no descriptor for it.
    bool MakeReadPollSet(int socket);
    bool MakeWritePollSet(int socket);
    // -1 until made.
    int ReadPollFd() const { return readPoll_.load(std::memory_order_acquire); }
    int WritePollFd() const { return writePoll_.load(std::memory_order_acquire); }

    // Empties a half's eventfd before the half looks again, so that its poll set reports only
    // wake-ups that come after.
    static void Drain(int wakeFd);

private:
    SharedRing ring_;
    RingReader reader_;
    RingWriter writer_;
    RingWriter raw_;
    RingSpin readSpin_;
    RingSpin writeSpin_;
    std::atomic<int> readPoll_{-1};
    std::atomic<int> writePoll_{-1};
};

}  // namespace standin
