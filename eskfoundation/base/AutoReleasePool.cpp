/*
 * Keeps object references in a thread's pool and releases them when the pool is popped or its
 * thread ends. AutoReleaseObject finds the pool through the thread's slots, and Add stores the
 * object in the newest chunk of a linked list, which Drain later walks from new to old. Nested
 * pools are destroyed on Pop, while the outermost is drained and kept for reuse. The slots must
 * name the innermost pool, so the destructor puts the parent back.
 */
#include "eskfoundation/base/AutoReleasePool.h"

#include <exception>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/util/Log.h"
#include "eskfoundation/util/ReportFatal.h"

namespace eskfoundation::base {

namespace {

constexpr const char* kAutoReleaseWhere = "eskfoundation::IEskType::AutoRelease";

}  // namespace

AutoReleasePool::AutoReleasePool(AutoReleasePool* parent) noexcept
    : current_(&first_), parent_(parent) {
    first_.next = nullptr;
}

AutoReleasePool* AutoReleasePool::PushNew(thread::ThreadSlots* slots, AutoReleasePool* current) {
    auto* pool = new AutoReleasePool(current);
    slots->pool = pool;
    if (current != nullptr) {
        current->hasNested_ = true;
    }
    return pool;
}

void AutoReleasePool::PopSlow() {
    if (parent_ != nullptr) {
        delete this;
        return;
    }
    Drain();
    inUse_ = 0;
}

void AutoReleasePool::ThreadExit() { delete this; }

AutoReleasePool::~AutoReleasePool() {
    Drain();
    thread::TLS::Slots()->pool = parent_;
    if (parent_ != nullptr) {
        parent_->hasNested_ = false;
    }
}

void AutoReleasePool::Add(const IEskType* object) {
    if (current_ == nullptr) {
        // Draining: nothing would release it later.
        Release(object);
        return;
    }
    if (used_ == kChunkSlots) {
        // The 128th object opens a second chunk. used_ counts the slots of the newest chunk only,
        // the older ones being full.
        Chunk* chunk = new Chunk;
        chunk->next = current_;
        current_ = chunk;
        used_ = 0;
    }
    current_->slots[used_] = object;
    ++used_;
}

void AutoReleasePool::Drain() {
    Chunk* chunk = current_;
    int count = used_;
    // Null marks the pool as draining: an object autoreleased by a destructor that runs below is
    // then released at once by Add, instead of entering a list that is being freed.
    current_ = nullptr;

    // Frames nested above this pool that never popped their pools end with it.
    thread::ThreadSlots* slots = thread::TLS::Slots();
    while (slots->pool != nullptr && slots->pool != this) {
        // The destructor sets slots->pool to the parent, which moves the loop on.
        delete slots->pool;
    }

    while (chunk != nullptr) {
        for (int i = 0; i < count; ++i) {
            Release(chunk->slots[i]);
        }
        Chunk* older = chunk->next;
        if (older == nullptr) {
            // first_ is part of the pool itself, so it is not deleted.
            break;
        }
        delete chunk;
        chunk = older;
        count = kChunkSlots;
    }

    used_ = 0;
    current_ = &first_;
    first_.next = nullptr;
}

}  // namespace eskfoundation::base

namespace eskfoundation {

void IEskType::AutoReleaseObject(const IEskType* object) {
    if (object == nullptr || object->count_.load(std::memory_order_relaxed) < 0) {
        return;
    }
    try {
        thread::ThreadSlots* slots = thread::TLS::Slots();
        if (slots->pool != nullptr) {
            static_cast<base::AutoReleasePool*>(slots->pool)->Add(object);
        } else {
            util::LogError(
                "*** IEskAutoReleasePool: Object %p of class %& autoreleased with no pool in "
                "place - just leaking",
                object, object);
        }
    } catch (const base::IEskException& exception) {
        util::ReportFatal(base::kAutoReleaseWhere, exception);
    } catch (const std::exception& exception) {
        util::ReportFatal(base::kAutoReleaseWhere, exception);
    } catch (...) {
        util::ReportFatal(base::kAutoReleaseWhere);
    }
}

}  // namespace eskfoundation
