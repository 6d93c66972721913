// The root of every reference-counted object: the count, the three default operations and the
// allocation forms that set the initial count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace eskfoundation::data {
class IEskStringAppender;
}

namespace eskfoundation {

// Selects the static allocation form: an object placed with it in static storage is immortal.
struct StaticTag {};

// The count of an immortal object. Any count with bit 31 set counts as immortal.
inline constexpr int32_t kImmortalCount = static_cast<int32_t>(0x80000000u);

namespace base {

// Storage root: objects come from malloc and go back with free. Destructors may raise: Release
// turns what escapes one into a fatal report.
class EskMemory {
public:
    virtual ~EskMemory() noexcept(false) {}

    // Plain form: raises EskOutOfMemory "Out of memory" when malloc returns null; nothing is
    // constructed then.
    static void* operator new(size_t size);
    // Placement form, for objects that allocate trailing storage together with themselves.
    static void* operator new(size_t size, void* where) noexcept;
    // Static form: the object built at `where` gets the immortal count.
    static void* operator new(size_t size, void* where, StaticTag) noexcept;

    static void operator delete(void* storage) noexcept;
    static void operator delete(void* storage, void* where) noexcept;
    static void operator delete(void* storage, void* where, StaticTag) noexcept;
};

}  // namespace base

// Counted objects. The count is the first field behind the virtual table; 1 after creation with
// the plain or placement form, kImmortalCount after the static form. Retain and Release are one
// atomic operation each and skip immortal objects.
class IEskType : public base::EskMemory {
public:
    IEskType() noexcept;
    IEskType(const IEskType&) = delete;
    IEskType& operator=(const IEskType&) = delete;

    // Identity.
    virtual bool Equals(const IEskType* other) const;
    // The address folded to 32 bits: high half XOR low half.
    virtual uint32_t Hash() const;
    // Appends "<%& %#p>": the class name and the address.
    virtual void Describe(data::IEskStringAppender* appender) const;

    // Adds an owner; null and immortal objects are left alone. Returns `object`.
    template <class T>
    static T* Retain(T* object) noexcept {
        const IEskType* counted = object;
        if (counted != nullptr && counted->count_.load(std::memory_order_relaxed) >= 0) {
            counted->count_.fetch_add(1, std::memory_order_relaxed);
        }
        return object;
    }

    // Drops an owner; the last one destroys the object on this thread. A destructor that
    // raises ends the process with a fatal report.
    static void Release(const IEskType* object) {
        if (object == nullptr || object->count_.load(std::memory_order_relaxed) < 0) {
            return;
        }
        // Acquire-release, so that the destructor sees every other owner's writes.
        if (object->count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            Destroy(object);
        }
    }

    // Hands one reference to the calling thread's current autorelease pool; null and immortal
    // objects are returned untouched. Any failure of the hand-over ends the process with a fatal
    // report. Returns `object`.
    template <class T>
    static T* AutoRelease(T* object) {
        AutoReleaseObject(object);
        return object;
    }

    // The current count, for diagnostics and tests.
    int32_t RefCount() const noexcept { return count_.load(std::memory_order_relaxed); }
    bool IsImmortal() const noexcept { return RefCount() < 0; }

private:
    // Runs the destructor under the fatal-report guard; out of line, off the fast path.
    static void Destroy(const IEskType* object);
    static void AutoReleaseObject(const IEskType* object);

    mutable std::atomic<int32_t> count_;
};

template <class T>
T* Retain(T* object) noexcept {
    return IEskType::Retain(object);
}

inline void Release(const IEskType* object) { IEskType::Release(object); }

template <class T>
T* AutoRelease(T* object) {
    return IEskType::AutoRelease(object);
}

// Root of the few polymorphic objects that are not counted: each has exactly one owner, which
// deletes it directly.
struct IEskBase {
    virtual ~IEskBase() = 0;
};

inline IEskBase::~IEskBase() = default;

}  // namespace eskfoundation
