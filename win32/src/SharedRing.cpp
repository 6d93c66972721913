#include "SharedRing.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

namespace standin {

namespace {

// The two directions' indices share the first page; the data starts on a page of its own.
constexpr size_t kIndexPage = 4096;
static_assert(2 * sizeof(RingIndices) <= kIndexPage, "both directions' indices fit their page");

constexpr unsigned kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

bool IsCapacity(uint32_t capacity) {
    return capacity >= SharedRing::kMinCapacity && capacity <= SharedRing::kMaxCapacity &&
           (capacity & (capacity - 1)) == 0;
}

size_t RegionSize(uint32_t first, uint32_t second) {
    return kIndexPage + static_cast<size_t>(first) + static_cast<size_t>(second);
}

// Plain shared memory gets a page whenever one is touched, or the process is out of memory as a
// whole; a memfd of huge pages would raise SIGBUS at a touch once their pool is spent.
bool IsPlainSharedMemory(int fd) {
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// The peer's wake-up descriptors are read and written: only an eventfd, which a read resets and
// a write counts, will do. Another kind (a pipe that blocks, a signalfd that would take this
// process's signals) is refused, and so is any where /proc cannot tell.
bool IsEventFd(int fd) {
    if (fd < 0) {
        return false;
    }
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    char target[32];
    const ssize_t length = readlink(path, target, sizeof target);
    constexpr char kEventTarget[] = "anon_inode:[eventfd]";
    return length == static_cast<ssize_t>(sizeof kEventTarget - 1) &&
           memcmp(target, kEventTarget, sizeof kEventTarget - 1) == 0 &&
           fcntl(fd, F_SETFL, O_NONBLOCK) == 0;
}

RingRefusal RefusalFromErrno(int error) {
    return error == ENOMEM || error == EMFILE || error == ENFILE || error == ENOSPC
               ? RingRefusal::kNoMemory
               : RingRefusal::kCannotMap;
}

template <class T>
T Load(T* word, std::memory_order order) {
    return std::atomic_ref<T>(*word).load(order);
}

template <class T>
void Store(T* word, T value, std::memory_order order) {
    std::atomic_ref<T>(*word).store(value, order);
}

// The bits of a waiting word, cleared, when any are set: most writes find none and then cost
// a read of the word's line alone.
uint32_t TakeWaits(uint32_t* word) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (Load(word, std::memory_order_relaxed) == 0) {
        return 0;
    }
    return std::atomic_ref<uint32_t>(*word).exchange(0, std::memory_order_seq_cst);
}

// Whether a page of the region may be refused when it is first touched, which raises SIGBUS:
// only under strict overcommit accounting (vm.overcommit_memory 2), and in doubt. Otherwise the
// kernel's own mount that holds memfds has no size limit, and a page is charged at its touch as
// a page of the heap is, so allocating every page up front would only make each open slower (a
// 256 KiB ring is 64 pages to clear) and each connection hold memory it has not used.
bool PagesRefusedAtTouch() {
    static const bool refused = [] {
        FILE* file = fopen("/proc/sys/vm/overcommit_memory", "re");
        if (file == nullptr) {
            return true;
        }
        int mode = 2;
        if (fscanf(file, "%d", &mode) != 1) {
            mode = 2;
        }
        fclose(file);
        return mode == 2;
    }();
    return refused;
}

}  // namespace

uint32_t RingCpuMark() {
    const int cpu = sched_getcpu();
    return cpu < 0 ? 0 : static_cast<uint32_t>(cpu) + 1;
}

uint32_t SharedRing::CapacityFor(uint32_t bufferSize) {
    if (bufferSize == 0) {
        return 64 * 1024;
    }
    uint32_t capacity = kMinCapacity;
    while (capacity < bufferSize && capacity < kMaxCapacity) {
        capacity <<= 1;
    }
    return capacity;
}

SharedRing::~SharedRing() { Release(); }

void SharedRing::Release() {
    Unmap();
    CloseDescriptor();
    for (int& event : events_) {
        if (event >= 0) {
            close(event);
            event = -1;
        }
    }
}

void SharedRing::Attach(bool creator, uint32_t creatorToPeer, uint32_t peerToCreator) {
    auto* indices = static_cast<RingIndices*>(base_);
    auto* data = static_cast<unsigned char*>(base_) + kIndexPage;
    RingIndices* toPeer = &indices[0];
    RingIndices* toCreator = &indices[1];
    unsigned char* toPeerData = data;
    unsigned char* toCreatorData = data + creatorToPeer;
    if (creator) {
        out_.Attach(toPeer, toPeerData, creatorToPeer, events_[kRoomToPeer], events_[kDataToPeer]);
        in_.Attach(toCreator, toCreatorData, peerToCreator, events_[kDataToCreator],
                   events_[kRoomToCreator]);
    } else {
        out_.Attach(toCreator, toCreatorData, peerToCreator, events_[kRoomToCreator],
                    events_[kDataToCreator]);
        in_.Attach(toPeer, toPeerData, creatorToPeer, events_[kDataToPeer], events_[kRoomToPeer]);
    }
}

void SharedRing::CloseDescriptor() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

void SharedRing::Unmap() {
    if (base_ != nullptr) {
        munmap(base_, size_);
        base_ = nullptr;
    }
}

RingRefusal SharedRing::Create(uint32_t creatorToPeer, uint32_t peerToCreator) {
    if (!IsCapacity(creatorToPeer) || !IsCapacity(peerToCreator)) {
        return RingRefusal::kBadCapacity;
    }
    const size_t size = RegionSize(creatorToPeer, peerToCreator);
    const int fd = memfd_create("standin-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return RefusalFromErrno(errno);
    }
    // Where a page could be refused at its first touch, the pages are allocated now, so that
    // touching them later never finds memory short.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        (PagesRefusedAtTouch() && fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0) ||
        fcntl(fd, F_ADD_SEALS, kRequiredSeals) != 0) {
        const int error = errno;
        close(fd);
        return RefusalFromErrno(error);
    }
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        const int error = errno;
        close(fd);
        return RefusalFromErrno(error);
    }
    base_ = base;
    size_ = size;
    fd_ = fd;
    for (int& event : events_) {
        event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (event < 0) {
            const int error = errno;
            Release();
            return RefusalFromErrno(error);
        }
    }
    Attach(true, creatorToPeer, peerToCreator);
    return RingRefusal::kNone;
}

RingRefusal SharedRing::Adopt(int fd, uint32_t creatorToPeer, uint32_t peerToCreator,
                              const int (&events)[kRingEvents]) {
    // The eventfds are this ring's from now on, to be closed with it whatever comes.
    bool allEvents = true;
    for (int i = 0; i < kRingEvents; ++i) {
        events_[i] = events[i];
        allEvents = allEvents && IsEventFd(events[i]);
    }
    RingRefusal refusal = RingRefusal::kNone;
    struct stat st {};
    const int seals = fcntl(fd, F_GET_SEALS);
    if (!IsCapacity(creatorToPeer) || !IsCapacity(peerToCreator)) {
        refusal = RingRefusal::kBadCapacity;
    } else if (!allEvents) {
        refusal = RingRefusal::kNotAnEvent;
    } else if (seals < 0 || (static_cast<unsigned>(seals) & kRequiredSeals) != kRequiredSeals ||
               !IsPlainSharedMemory(fd)) {
        refusal = RingRefusal::kNotSealed;
    } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
               static_cast<uint64_t>(st.st_size) != RegionSize(creatorToPeer, peerToCreator)) {
        refusal = RingRefusal::kWrongSize;
    }
    if (refusal != RingRefusal::kNone) {
        close(fd);
        Release();
        return refusal;
    }
    const size_t size = RegionSize(creatorToPeer, peerToCreator);
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const int error = errno;
    // The mapping keeps the memory; the descriptor is of no further use here.
    close(fd);
    if (base == MAP_FAILED) {
        Release();
        return RefusalFromErrno(error);
    }
    base_ = base;
    size_ = size;
    Attach(false, creatorToPeer, peerToCreator);
    return RingRefusal::kNone;
}

RingFault SharedRing::Fault() const {
    return out_.Fault() != RingFault::kNone ? out_.Fault() : in_.Fault();
}

size_t RingProducer::Room() {
    if (fault_ != RingFault::kNone) {
        return 0;
    }
    const uint64_t tail = Load(&shared_->tail, std::memory_order_acquire);
    // The consumer's tail moves forward only, and never past what was published.
    if (tail - tail_ > head_ - tail_) {
        fault_ = RingFault::kTailOutOfRange;
        return 0;
    }
    tail_ = tail;
    return static_cast<size_t>(mask_ + 1 - (staged_ - tail_));
}

void RingProducer::Stage(const void* bytes, size_t count) {
    if (count == 0) {
        return;
    }
    const auto* from = static_cast<const unsigned char*>(bytes);
    const size_t at = static_cast<size_t>(staged_ & mask_);
    const size_t first = std::min(count, static_cast<size_t>(mask_ + 1) - at);
    memcpy(data_ + at, from, first);
    memcpy(data_, from + first, count - first);
    staged_ += count;
}

size_t RingProducer::CopyUnconsumed(void* bytes, size_t count) const {
    const size_t held = static_cast<size_t>(head_ - tail_);
    const size_t take = std::min(count, held);
    auto* to = static_cast<unsigned char*>(bytes);
    const size_t at = static_cast<size_t>(tail_ & mask_);
    const size_t first = std::min(take, static_cast<size_t>(mask_ + 1) - at);
    memcpy(to, data_ + at, first);
    memcpy(to + first, data_, take - first);
    return take;
}

void RingProducer::Publish() {
    head_ = staged_;
    Store(&shared_->producerCpu, RingCpuMark(), std::memory_order_relaxed);
    Store(&shared_->head, head_, std::memory_order_release);
}

uint32_t RingProducer::PeerCpu() const {
    return Load(&shared_->consumerCpu, std::memory_order_relaxed);
}

size_t RingProducer::Write(const void* bytes, size_t count) {
    const size_t take = std::min(count, Room());
    if (take > 0) {
        Stage(bytes, take);
        Publish();
    }
    return take;
}

bool RingProducer::ConsumerClosed() const {
    return Load(&shared_->consumerClosed, std::memory_order_acquire) != 0;
}

uint32_t RingProducer::TakeConsumerWaits() { return TakeWaits(&shared_->consumerWaits); }

bool RingProducer::PrepareToWait(uint32_t how) {
    std::atomic_ref<uint32_t>(shared_->producerWaits).fetch_or(how, std::memory_order_seq_cst);
    return Room() > 0 || fault_ != RingFault::kNone;
}

size_t RingConsumer::Available() {
    if (fault_ != RingFault::kNone) {
        return 0;
    }
    const uint64_t head = Load(&shared_->head, std::memory_order_acquire);
    // The producer's head moves forward only, and never more than a ring ahead of the tail.
    if (head - tail_ > mask_ + 1 || head - tail_ < head_ - tail_) {
        fault_ = RingFault::kHeadOutOfRange;
        return 0;
    }
    head_ = head;
    return static_cast<size_t>(head_ - tail_);
}

void RingConsumer::CopyOut(size_t offset, void* bytes, size_t count) const {
    if (count == 0) {
        return;
    }
    auto* to = static_cast<unsigned char*>(bytes);
    const size_t at = static_cast<size_t>((tail_ + offset) & mask_);
    const size_t first = std::min(count, static_cast<size_t>(mask_ + 1) - at);
    memcpy(to, data_ + at, first);
    memcpy(to + first, data_, count - first);
}

void RingConsumer::Consume(size_t count) {
    tail_ += count;
    Store(&shared_->consumerCpu, RingCpuMark(), std::memory_order_relaxed);
    Store(&shared_->tail, tail_, std::memory_order_release);
}

uint32_t RingConsumer::PeerCpu() const {
    return Load(&shared_->producerCpu, std::memory_order_relaxed);
}

void RingConsumer::MarkClosed() {
    std::atomic_ref<uint32_t>(shared_->consumerClosed).store(1, std::memory_order_release);
}

uint32_t RingConsumer::TakeProducerWaits() { return TakeWaits(&shared_->producerWaits); }

bool RingConsumer::PrepareToWait(uint32_t how) {
    std::atomic_ref<uint32_t>(shared_->consumerWaits).fetch_or(how, std::memory_order_seq_cst);
    return Available() > 0 || fault_ != RingFault::kNone;
}

}  // namespace standin
