// Per-thread autorelease pools: AutoRelease hands a reference to the thread's current pool,
// which releases it when the pool drains. Pools nest; the outermost pool of a thread stays
// installed between native calls and is reused, so a call normally allocates nothing for it.
#pragma once

#include <cstdint>

#include "eskfoundation/base/IEskType.h"
#include "eskfoundation/thread/TLS.h"

namespace eskfoundation::base {

class IEskAutoReleasePool {
public:
    virtual ~IEskAutoReleasePool() = default;
    // Ends the frame's use of the pool: a nested pool is destroyed, the outermost one drained
    // and left idle as the thread's current pool.
    virtual void Pop() = 0;
};

class AutoReleasePool final : public IEskAutoReleasePool, public thread::TLS::Base {
public:
    // The pool for a new call frame: the idle outermost pool when there is one, otherwise a new
    // pool nested in the current one. Pop must follow exactly once. A failed allocation
    // (std::bad_alloc) reaches the caller.
    static AutoReleasePool* Push() {
        thread::ThreadSlots* slots = thread::TLS::Slots();
        auto* current = static_cast<AutoReleasePool*>(slots->pool);
        if (current != nullptr && current->inUse_ == 0) {
            current->inUse_ = 1;
            return current;
        }
        return PushNew(slots, current);
    }

    // Most frames add nothing and open no nested pool: then there is nothing to drain, and the
    // thread's record need not be read. Inline, so that a caller holding the pool itself skips
    // the virtual call too.
    void Pop() override {
        if (parent_ == nullptr && used_ == 0 && current_ == &first_ && !hasNested_) {
            inUse_ = 0;
            return;
        }
        PopSlow();
    }
    // Destroys the pool when its thread ends.
    void ThreadExit() override;
    // Drains the pool, then makes its parent the thread's current pool.
    ~AutoReleasePool() override;

    AutoReleasePool(const AutoReleasePool&) = delete;
    AutoReleasePool& operator=(const AutoReleasePool&) = delete;

    // Takes over one reference of `object`; a draining pool releases it at once.
    void Add(const IEskType* object);

    static constexpr int kChunkSlots = 127;

private:
    // One 1024-byte block: the link to the next older chunk and the slots.
    struct Chunk {
        Chunk* next;
        const IEskType* slots[kChunkSlots];
    };

    explicit AutoReleasePool(AutoReleasePool* parent) noexcept;
    // Push when the thread has no idle pool: a new one, nested in `current` when there is one.
    static AutoReleasePool* PushNew(thread::ThreadSlots* slots, AutoReleasePool* current);
    // Pop when there is something to do: a nested pool is destroyed, the outermost drained.
    void PopSlow();
    void Drain();

    int16_t used_ = 0;
    uint8_t inUse_ = 1;
    // Set while a pool nested in this one exists, that is while this is not the thread's
    // current pool; Pop then has those pools to close and cannot take its quick way out.
    bool hasNested_ = false;
    Chunk* current_;
    AutoReleasePool* parent_;
    Chunk first_;

    static_assert(sizeof(void*) != 8 || sizeof(Chunk) == 1024, "a chunk is one 1024-byte block");
};

// Pops the pool when an exception leaves the frame with the pointer still set. Frames pop
// themselves on their own paths and clear the scope.
class AutoReleaseScope {
public:
    explicit AutoReleaseScope(IEskAutoReleasePool* pool) noexcept : pool_(pool) {}
    ~AutoReleaseScope() {
        if (pool_ != nullptr) {
            Pop();
        }
    }
    AutoReleaseScope(const AutoReleaseScope&) = delete;
    AutoReleaseScope& operator=(const AutoReleaseScope&) = delete;

    IEskAutoReleasePool* Get() const noexcept { return pool_; }
    // Pops now and clears the pointer.
    void Pop() {
        IEskAutoReleasePool* pool = pool_;
        pool_ = nullptr;
        pool->Pop();
    }
    // Forgets the pool without popping it.
    void Clear() noexcept { pool_ = nullptr; }

private:
    IEskAutoReleasePool* pool_;
};

}  // namespace eskfoundation::base
