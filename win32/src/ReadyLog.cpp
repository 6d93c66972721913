// The ready log of a name: atomic words in a shared mapping of its lock file.
#include "ReadyLog.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <climits>

#include "Waitable.h"

namespace standin {

namespace {

// After the name's record, each word on a cache line of its own: every instance writes the
// version, every failing client the mark.
constexpr uint32_t kVersionOffset = 64;
constexpr uint32_t kAllTakenOffset = 128;
constexpr uint32_t kSlotsOffset = 192;
// How many clients sleep on the version, after the slots.
constexpr uint32_t kSleepersOffset = kSlotsOffset + ReadyLog::kSlots * sizeof(uint64_t);
// A slot holds the version that wrote it above the instance's number, so that a reader can tell
// a slot of its version from an older one or one not written yet, and in its top bit whether a
// client has taken that instance or found it taken.
constexpr uint32_t kIndexBits = 24;
constexpr uint64_t kIndexMask = (uint64_t{1} << kIndexBits) - 1;
constexpr uint64_t kTakenBit = uint64_t{1} << 63;
constexpr uint64_t kVersionMask = (uint64_t{1} << (63 - kIndexBits)) - 1;
// How often a mark that others move meanwhile is read again before the move is left to them.
constexpr int kMarkTries = 4;

uint64_t SlotWord(uint64_t version, uint32_t index) {
    return ((version & kVersionMask) << kIndexBits) | index;
}

bool SlotOf(uint64_t slot, uint64_t version) {
    return ((slot & ~kTakenBit) >> kIndexBits) == (version & kVersionMask);
}

// Within the first kilobyte, beside the record (ReadyLog.h).
static_assert(kSleepersOffset + sizeof(uint64_t) <= 1024);
// The futex is the version's low half, which lies first in the word.
static_assert(std::endian::native == std::endian::little);

// Not private: the processes of the name share the word through their own mappings.
long Futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

}  // namespace

bool ReadyLog::Map(int fd, off_t size) {
    Unmap();
    if (size < kFileSize) {
        return false;
    }
    void* page = mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (page == MAP_FAILED) {
        return false;
    }
    page_ = page;
    return true;
}

void ReadyLog::Unmap() {
    if (page_ != nullptr && !lent_) {
        munmap(page_, kFileSize);
    }
    page_ = nullptr;
    lent_ = false;
}

void ReadyLog::Lend(void* page) {
    Unmap();
    page_ = page;
    lent_ = true;
}

uint64_t* ReadyLog::Word(uint32_t offset) const {
    return reinterpret_cast<uint64_t*>(static_cast<char*>(page_) + offset);
}

uint64_t* ReadyLog::Slot(uint64_t version) const {
    return Word(kSlotsOffset + static_cast<uint32_t>(version % kSlots) * sizeof(uint64_t));
}

uint64_t ReadyLog::Version() const {
    return std::atomic_ref<uint64_t>(*Word(kVersionOffset)).load(std::memory_order_acquire);
}

uint64_t ReadyLog::AllTakenAt() const {
    return std::atomic_ref<uint64_t>(*Word(kAllTakenOffset)).load(std::memory_order_acquire);
}

void ReadyLog::Announce(uint32_t index) {
    // Ordered with the sleepers' count as a sleeper orders them the other way round: either
    // this sees its count, or it sees the new version before it sleeps.
    const uint64_t version =
        std::atomic_ref<uint64_t>(*Word(kVersionOffset)).fetch_add(1, std::memory_order_seq_cst) +
        1;
    // The slot follows the version: a reader that gets there first finds an older slot and looks
    // at every instance, as it would without the log.
    std::atomic_ref<uint64_t>(*Slot(version))
        .store(SlotWord(version, index), std::memory_order_release);
    if (std::atomic_ref<uint64_t>(*Word(kSleepersOffset)).load(std::memory_order_seq_cst) != 0) {
        Futex(reinterpret_cast<uint32_t*>(Word(kVersionOffset)), FUTEX_WAKE, INT_MAX, nullptr);
    }
}

void ReadyLog::WaitPast(uint64_t seen, uint32_t milliseconds) {
    std::atomic_ref<uint64_t> sleepers(*Word(kSleepersOffset));
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    // The kernel compares the low half with what was seen before it sleeps, so an announce
    // between the caller's look and here ends the wait at once.
    const timespec limit{static_cast<time_t>(milliseconds / 1000),
                         static_cast<long>(milliseconds % 1000) * 1000000L};
    {
        BlockedScope blocked;
        Futex(reinterpret_cast<uint32_t*>(Word(kVersionOffset)), FUTEX_WAIT,
              static_cast<uint32_t>(seen), &limit);
    }
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

void ReadyLog::MarkAllTaken(uint64_t version) {
    std::atomic_ref<uint64_t> mark(*Word(kAllTakenOffset));
    uint64_t seen = mark.load(std::memory_order_acquire);
    // A later mark says more; one beyond the version is nonsense that only a store repairs.
    while ((seen < version || seen > Version()) &&
           !mark.compare_exchange_weak(seen, version, std::memory_order_acq_rel)) {
    }
}

void ReadyLog::MarkSlotTaken(uint64_t version) {
    std::atomic_ref<uint64_t> slot(*Slot(version));
    uint64_t seen = slot.load(std::memory_order_acquire);
    // Only the slot of that version, and only once: a later announce owns the slot after it.
    while (SlotOf(seen, version) && (seen & kTakenBit) == 0 &&
           !slot.compare_exchange_weak(seen, seen | kTakenBit, std::memory_order_acq_rel)) {
    }
}

void ReadyLog::MarkIndexTaken(uint32_t index, uint64_t to) {
    for (uint64_t version = to; version > 0 && to - version < kSlots; --version) {
        const uint64_t slot =
            std::atomic_ref<uint64_t>(*Slot(version)).load(std::memory_order_acquire);
        if (SlotOf(slot, version) && (slot & kIndexMask) == index) {
            MarkSlotTaken(version);
        }
    }
}

uint64_t ReadyLog::AdvanceMark(uint64_t to) {
    std::atomic_ref<uint64_t> mark(*Word(kAllTakenOffset));
    uint64_t from = mark.load(std::memory_order_acquire);
    for (int tries = 0; tries < kMarkTries && from < to && to - from <= kSlots; ++tries) {
        // Every instance ready at `from` is taken, and each later one whose slot says so: at the
        // last of those versions every ready instance is taken, since only a new listen, which
        // moves the version on, frees one.
        uint64_t reached = from;
        while (reached < to) {
            const uint64_t slot =
                std::atomic_ref<uint64_t>(*Slot(reached + 1)).load(std::memory_order_acquire);
            if (!SlotOf(slot, reached + 1) || (slot & kTakenBit) == 0) {
                break;
            }
            ++reached;
        }
        if (reached == from ||
            mark.compare_exchange_strong(from, reached, std::memory_order_acq_rel)) {
            return reached;
        }
        // Another client moved it meanwhile: on from where it put it.
    }
    return from;
}

bool ReadyLog::ReadySince(uint64_t from, uint64_t to, Ready (&ready)[kSlots],
                          uint32_t& count) const {
    count = 0;
    // A mark newer than the version was not written by this library's clients: trust neither.
    if (from > to || to - from > kSlots) {
        return false;
    }
    for (uint64_t version = from + 1; version <= to; ++version) {
        const uint64_t slot =
            std::atomic_ref<uint64_t>(*Slot(version)).load(std::memory_order_acquire);
        if (!SlotOf(slot, version)) {
            return false;
        }
        if ((slot & kTakenBit) == 0) {
            ready[count++] = Ready{version, static_cast<uint32_t>(slot & kIndexMask)};
        }
    }
    return true;
}

}  // namespace standin
