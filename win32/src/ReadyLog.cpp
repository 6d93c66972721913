// The ready log of a name: atomic words in a shared mapping of its lock file.
#include "ReadyLog.h"

#include <sys/mman.h>

#include <atomic>

namespace standin {

namespace {

// After the name's record, each word on a cache line of its own: every instance writes the
// version, every failing client the mark.
constexpr uint32_t kVersionOffset = 64;
constexpr uint32_t kAllTakenOffset = 128;
constexpr uint32_t kSlotsOffset = 192;
// A slot holds the version that wrote it above the instance's number, so that a reader can tell
// a slot of its version from an older one or one not written yet.
constexpr uint32_t kIndexBits = 24;
constexpr uint64_t kVersionMask = (uint64_t{1} << (64 - kIndexBits)) - 1;

// Within the first kilobyte, beside the record (ReadyLog.h).
static_assert(kSlotsOffset + ReadyLog::kSlots * sizeof(uint64_t) <= 1024);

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
    if (page_ != nullptr) {
        munmap(page_, kFileSize);
        page_ = nullptr;
    }
}

uint64_t* ReadyLog::Word(uint32_t offset) const {
    return reinterpret_cast<uint64_t*>(static_cast<char*>(page_) + offset);
}

uint64_t ReadyLog::Version() const {
    return std::atomic_ref<uint64_t>(*Word(kVersionOffset)).load(std::memory_order_acquire);
}

uint64_t ReadyLog::AllTakenAt() const {
    return std::atomic_ref<uint64_t>(*Word(kAllTakenOffset)).load(std::memory_order_acquire);
}

void ReadyLog::Announce(uint32_t index) {
    const uint64_t version =
        std::atomic_ref<uint64_t>(*Word(kVersionOffset)).fetch_add(1, std::memory_order_acq_rel) +
        1;
    // The slot follows the version: a reader that gets there first finds an older slot and looks
    // at every instance, as it would without the log.
    std::atomic_ref<uint64_t>(*Word(kSlotsOffset + (version % kSlots) * sizeof(uint64_t)))
        .store(((version & kVersionMask) << kIndexBits) | index, std::memory_order_release);
}

void ReadyLog::MarkAllTaken(uint64_t version) {
    std::atomic_ref<uint64_t>(*Word(kAllTakenOffset)).store(version, std::memory_order_release);
}

bool ReadyLog::ReadySince(uint64_t from, uint64_t to, uint32_t (&indexes)[kSlots],
                          uint32_t& count) const {
    count = 0;
    // A mark newer than the version was not written by this library's clients: trust neither.
    if (from > to || to - from > kSlots) {
        return false;
    }
    for (uint64_t version = from + 1; version <= to; ++version) {
        const uint64_t slot =
            std::atomic_ref<uint64_t>(*Word(kSlotsOffset + (version % kSlots) * sizeof(uint64_t)))
                .load(std::memory_order_acquire);
        if ((slot >> kIndexBits) != (version & kVersionMask)) {
            return false;
        }
        indexes[count++] = static_cast<uint32_t>(slot & ((uint64_t{1} << kIndexBits) - 1));
    }
    return true;
}

}  // namespace standin
