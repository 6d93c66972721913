#include "eskfoundation/base/IEskType.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <thread>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/util/Format.h"
#include "eskfoundation/util/ReportFatal.h"

namespace eskfoundation {

namespace {

// The storage handed out by the static allocation form and not yet claimed by the constructor
// of the object built in it. The constructor checks its own address against these marks, so an
// object built elsewhere in between (while the arguments are evaluated) keeps count 1. They nest:
// a static placement in the arguments of another leaves the outer mark in place.
//
// The table is process-wide and static, not thread_local: MinGW emulates thread_local with a
// block that malloc hands out on a thread's first use, and an object must be constructible with
// the heap exhausted. Sharing it among threads mixes nothing up, since a mark is a range of static
// storage that only the one construction in flight can use. The lock is taken only while some
// mark is pending; otherwise the constructor reads one counter.
struct StaticPlacement {
    const char* begin;
    const char* end;
};

constexpr int kPendingDepth = 16;

StaticPlacement pendingStatic[kPendingDepth] = {};
int pendingCount = 0;                  // guarded by pendingLock
std::atomic<int> pendingPublished{0};  // pendingCount as last stored under the lock
std::atomic_flag pendingLock;          // clear, as C++20 starts every atomic_flag

// Held only for a few loads and stores over the table, never while anything can block.
class PendingGuard {
public:
    PendingGuard() noexcept {
        while (pendingLock.test_and_set(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    ~PendingGuard() {
        pendingPublished.store(pendingCount, std::memory_order_release);
        pendingLock.clear(std::memory_order_release);
    }
    PendingGuard(const PendingGuard&) = delete;
    PendingGuard& operator=(const PendingGuard&) = delete;
};

void ForgetPlacement(int index) noexcept {
    for (int i = index + 1; i < pendingCount; ++i) {
        pendingStatic[i - 1] = pendingStatic[i];
    }
    --pendingCount;
}

bool ClaimStaticPlacement(const void* object) noexcept {
    // A mark of this thread's own was published before its constructor runs; one of another
    // thread's that is not yet visible cannot be for this object.
    if (pendingPublished.load(std::memory_order_acquire) == 0) {
        return false;
    }
    const char* address = static_cast<const char*>(object);
    PendingGuard guard;
    for (int i = pendingCount - 1; i >= 0; --i) {
        if (address >= pendingStatic[i].begin && address < pendingStatic[i].end) {
            ForgetPlacement(i);
            return true;
        }
    }
    return false;
}

constexpr const char* kReleaseWhere = "eskfoundation::IEskType::Release";

}  // namespace

namespace base {

void* EskMemory::operator new(size_t size) {
    void* storage = std::malloc(size);
    if (storage == nullptr) {
        RaiseOutOfMemory();
    }
    return storage;
}

void* EskMemory::operator new(size_t, void* where) noexcept { return where; }

void* EskMemory::operator new(size_t size, void* where, StaticTag) noexcept {
    // Static placements nest only as deep as one argument list inside another, on a few threads
    // at once; the oldest mark gives way should that ever run deeper.
    PendingGuard guard;
    if (pendingCount == kPendingDepth) {
        ForgetPlacement(0);
    }
    pendingStatic[pendingCount++] = {static_cast<const char*>(where),
                                     static_cast<const char*>(where) + size};
    return where;
}

void EskMemory::operator delete(void* storage) noexcept { std::free(storage); }

// Only reached when a constructor raises: the caller's memory stays the caller's.
void EskMemory::operator delete(void*, void*) noexcept {}

// Only reached when the construction raises: the mark goes unless the object claimed it already.
void EskMemory::operator delete(void*, void* where, StaticTag) noexcept {
    PendingGuard guard;
    for (int i = pendingCount - 1; i >= 0; --i) {
        if (pendingStatic[i].begin == where) {
            ForgetPlacement(i);
            return;
        }
    }
}

}  // namespace base

IEskType::IEskType() noexcept : count_(ClaimStaticPlacement(this) ? kImmortalCount : 1) {}

bool IEskType::Equals(const IEskType* other) const { return other == this; }

uint32_t IEskType::Hash() const {
    const uint64_t address = reinterpret_cast<uintptr_t>(this);
    return static_cast<uint32_t>(address >> 32) ^ static_cast<uint32_t>(address);
}

void IEskType::Describe(data::IEskStringAppender* appender) const {
    util::AppendFormat(appender, "<%& %#p>", this, this);
}

void IEskType::Destroy(const IEskType* object) {
    try {
        delete object;
    } catch (const base::IEskException& exception) {
        util::ReportFatal(kReleaseWhere, exception);
    } catch (const std::exception& exception) {
        util::ReportFatal(kReleaseWhere, exception);
    } catch (...) {
        util::ReportFatal(kReleaseWhere);
    }
}

}  // namespace eskfoundation
