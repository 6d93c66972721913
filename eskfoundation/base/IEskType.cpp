#include "eskfoundation/base/IEskType.h"

#include <cstdlib>
#include <exception>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/util/Format.h"
#include "eskfoundation/util/ReportFatal.h"

namespace eskfoundation {

namespace {

// The storage handed out by the static allocation form on this thread and not yet claimed by
// the constructor of the object built in it. The constructor checks its own address against
// them, so an object built elsewhere in between (while the arguments are evaluated) keeps count
// 1. They nest: a static placement in the arguments of another leaves the outer mark in place.
struct StaticPlacement {
    const char* begin;
    const char* end;
};

constexpr int kPendingDepth = 8;

thread_local StaticPlacement pendingStatic[kPendingDepth] = {};
thread_local int pendingCount = 0;

void ForgetPlacement(int index) noexcept {
    for (int i = index + 1; i < pendingCount; ++i) {
        pendingStatic[i - 1] = pendingStatic[i];
    }
    --pendingCount;
}

bool ClaimStaticPlacement(const void* object) noexcept {
    const char* address = static_cast<const char*>(object);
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
    // Static placements nest only as deep as one argument list inside another; the oldest mark
    // gives way should that ever run deeper.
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
