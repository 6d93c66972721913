// The memory that the two ends of one connection share: a ring of bytes per direction in one
// anonymous memfd, which nothing but the descriptors the two processes hold can reach. The
// peer may write anything anywhere in the region at any moment, so each end keeps its own copy
// of the sizes and of every index it owns, and takes the peer's index only after checking it:
// a peer that writes garbage stops its own connection (Fault()), never makes this process
// read or write outside the mapping.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace standin {

// Why a region was not made or taken.
enum class RingRefusal {
    kNone,
    kNoMemory,     // memfd_create, ftruncate or mmap failed for want of memory or descriptors
    kNotSealed,    // the descriptor is not a memfd whose size its holders can no longer change
    kWrongSize,    // the region's size is not the one the two capacities make
    kBadCapacity,  // a capacity is not a power of two between the least and the most
    kCannotMap,    // the region cannot be mapped for reading and writing
    kNotAnEvent,   // a wake-up descriptor is not an eventfd
};

// Bits of a waiting word: how the end that is about to block wants to be woken, by a futex wake
// on the word or by a count added to the eventfd it polls.
constexpr uint32_t kRingWakeFutex = 1;
constexpr uint32_t kRingWakeEvent = 2;

// The eventfds of a region, in the order the offer carries them: per direction, the one its
// consumer waits on for bytes and the one its producer waits on for room.
enum RingEvent { kDataToPeer, kRoomToPeer, kDataToCreator, kRoomToCreator, kRingEvents };

// Why a connection's ring stopped.
enum class RingFault {
    kNone,
    kHeadOutOfRange,  // the producer claims more bytes than the ring holds or fewer than taken
    kTailOutOfRange,  // the consumer claims to have taken bytes never published, or went back
};

// One direction as the region lays it out. Indices count bytes since the ring was made, so
// that full and empty differ without a spare byte; each is written by one end only.
struct RingIndices {
    alignas(64) uint64_t head;           // bytes published, written by the producer
    uint32_t producerCpu;                // RingCpuMark() where the producer last published
    alignas(64) uint64_t tail;           // bytes taken, written by the consumer
    uint32_t consumerCpu;                // RingCpuMark() where the consumer last took bytes
    alignas(64) uint32_t consumerWaits;  // kRingWake* bits of a consumer about to block
    uint32_t producerWaits;              // kRingWake* bits of a producer about to block
    uint32_t consumerClosed;             // not 0 once the consumer's end has closed
};

// The CPU the calling thread runs on, plus one (0 is "not known"). An end leaves it beside the
// index it moves, so that its peer can tell whether spinning for it can pay: not while the peer
// itself holds that CPU. The mark is a hint only; a peer that writes garbage there changes
// whether this end spins, nothing else.
uint32_t RingCpuMark();

// The half of a direction that this end writes.
class RingProducer {
public:
    // Takes the direction at `indices`, whose `capacity` bytes lie at `data`; this end waits
    // for room on `wakeFd` and wakes the consumer through `peerWakeFd`.
    void Attach(RingIndices* indices, unsigned char* data, uint32_t capacity, int wakeFd,
                int peerWakeFd) {
        shared_ = indices;
        data_ = data;
        mask_ = capacity - 1;
        wakeFd_ = wakeFd;
        peerWakeFd_ = peerWakeFd;
    }

    // Bytes that fit now; 0 as well once the peer's tail was found out of range (Fault()).
    size_t Room();
    // Copies up to `count` bytes in, publishes them and returns how many; the bytes are the
    // peer's once this returns. Writing in parts, no reader sees a part before it is published.
    size_t Write(const void* bytes, size_t count);
    // Copies `count` bytes (which must fit Room()) in without publishing them; Publish() makes
    // them visible, so that a header and its payload go out together.
    void Stage(const void* bytes, size_t count);
    void Publish();
    // Copies the bytes this end published that the peer has not taken, at most `count` of
    // them, from this end's own copy of the indices; returns how many.
    size_t CopyUnconsumed(void* bytes, size_t count) const;

    // How the consumer asked to be woken, cleared: the caller wakes it that way.
    uint32_t TakeConsumerWaits();
    // Marks this end as blocked for room with the kRingWake* bits of `how`, then tells whether room
    // came meanwhile (the caller does not block then).
    bool PrepareToWait(uint32_t how);
    // The word this end blocks on, and the one its consumer blocks on; the eventfd this end
    // polls, and the consumer's.
    uint32_t* OwnWaitWord() { return &shared_->producerWaits; }
    uint32_t* PeerWaitWord() { return &shared_->consumerWaits; }
    int WakeFd() const { return wakeFd_; }
    int PeerWakeFd() const { return peerWakeFd_; }
    // Where the consumer last took bytes (RingCpuMark).
    uint32_t PeerCpu() const;
    // Whether the consumer said that its end has closed (RingConsumer::MarkClosed): nothing this
    // end writes will be read. A peer that says so falsely only fails its own connection.
    bool ConsumerClosed() const;

    RingFault Fault() const { return fault_; }
    uint64_t Published() const { return head_; }
    // The direction's indices as the region holds them, which the peer may write too.
    RingIndices* Shared() { return shared_; }

private:
    RingIndices* shared_ = nullptr;
    unsigned char* data_ = nullptr;
    uint64_t mask_ = 0;
    uint64_t head_ = 0;
    uint64_t staged_ = 0;
    uint64_t tail_ = 0;
    int wakeFd_ = -1;
    int peerWakeFd_ = -1;
    RingFault fault_ = RingFault::kNone;
};

// The half of a direction that this end reads.
class RingConsumer {
public:
    // This end waits for bytes on `wakeFd` and wakes the producer through `peerWakeFd`.
    void Attach(RingIndices* indices, const unsigned char* data, uint32_t capacity, int wakeFd,
                int peerWakeFd) {
        shared_ = indices;
        data_ = data;
        mask_ = capacity - 1;
        wakeFd_ = wakeFd;
        peerWakeFd_ = peerWakeFd;
    }

    // Bytes there now; 0 as well once the peer's head was found out of range (Fault()).
    size_t Available();
    // Copies `count` bytes of those Available() gave, from `offset` past what was taken, out.
    void CopyOut(size_t offset, void* bytes, size_t count) const;
    // Gives the first `count` bytes back to the producer.
    void Consume(size_t count);

    uint32_t TakeProducerWaits();
    bool PrepareToWait(uint32_t how);
    uint32_t* OwnWaitWord() { return &shared_->consumerWaits; }
    uint32_t* PeerWaitWord() { return &shared_->producerWaits; }
    int WakeFd() const { return wakeFd_; }
    int PeerWakeFd() const { return peerWakeFd_; }
    // Where the producer last published (RingCpuMark).
    uint32_t PeerCpu() const;
    // Tells the producer that this end has closed and reads no more, so that its next write
    // fails without asking the kernel.
    void MarkClosed();

    RingFault Fault() const { return fault_; }
    RingIndices* Shared() { return shared_; }

private:
    RingIndices* shared_ = nullptr;
    const unsigned char* data_ = nullptr;
    uint64_t mask_ = 0;
    uint64_t tail_ = 0;
    uint64_t head_ = 0;
    int wakeFd_ = -1;
    int peerWakeFd_ = -1;
    RingFault fault_ = RingFault::kNone;
};

class SharedRing {
public:
    static constexpr uint32_t kMinCapacity = 4096;
    static constexpr uint32_t kMaxCapacity = 1u << 22;
    // Bits of a waiting word: how the end that waits wants to be woken.

    // The capacity of a direction whose buffer size was asked as `bufferSize` (0: the default).
    static uint32_t CapacityFor(uint32_t bufferSize);

    SharedRing() = default;
    ~SharedRing();
    SharedRing(const SharedRing&) = delete;
    SharedRing& operator=(const SharedRing&) = delete;

    // Makes a region whose first direction carries `creatorToPeer` bytes and second
    // `peerToCreator` (each a capacity as CapacityFor gives), sealed against any change of size,
    // maps it and makes its eventfds. Descriptor() and Event() are then what to pass to the peer.
    RingRefusal Create(uint32_t creatorToPeer, uint32_t peerToCreator);

    // Maps a region that the creator passed: `fd` must be a memfd sealed against growing,
    // shrinking and further seals, of exactly the size of the two capacities, which come from
    // the creator's offer, and `events` its eventfds in RingEvent order. Takes every
    // descriptor whatever the outcome.
    RingRefusal Adopt(int fd, uint32_t creatorToPeer, uint32_t peerToCreator,
                      const int (&events)[kRingEvents]);

    bool IsMapped() const { return base_ != nullptr; }
    // The memfd, until CloseDescriptor(); the mapping keeps the memory on its own.
    int Descriptor() const { return fd_; }
    void CloseDescriptor();
    // The eventfds, which stay open with the ring.
    int Event(RingEvent which) const { return events_[which]; }

    // What this end sends and what it receives; valid while the ring is mapped.
    RingProducer& Out() { return out_; }
    RingConsumer& In() { return in_; }

    // The first fault either half met; the connection is unusable from then on.
    RingFault Fault() const;

private:
    void Unmap();
    // Unmaps and closes every descriptor.
    void Release();
    void Attach(bool creator, uint32_t creatorToPeer, uint32_t peerToCreator);

    void* base_ = nullptr;
    size_t size_ = 0;
    int fd_ = -1;
    int events_[kRingEvents] = {-1, -1, -1, -1};
    RingProducer out_;
    RingConsumer in_;
};

}  // namespace standin
