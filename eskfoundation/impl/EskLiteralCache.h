// The process-wide table of literals: 512 slots in static storage, at most 384 used, linear
// probing under a SpinLock.
#pragma once

#include <cstdint>

#include "eskfoundation/impl/EskLiteral.h"
#include "eskfoundation/thread/SpinLock.h"

namespace eskfoundation::impl {

class EskLiteralCache {
public:
    static constexpr uint32_t kSlots = 512;
    static constexpr int32_t kMaxLiterals = kSlots / 4 * 3;

    // The one instance; zero at load, so it can be used from any static initialisation.
    static EskLiteralCache& Instance();

    // The literal for the text: found, or placed in the first empty slot of its probe. A full
    // table ends the process with the fatal report "Literal Cache overrun!".
    EskLiteral* Add(const char* text, int32_t length);

    // Number of literals placed so far.
    int32_t Count() const;

    constexpr EskLiteralCache() noexcept = default;
    EskLiteralCache(const EskLiteralCache&) = delete;
    EskLiteralCache& operator=(const EskLiteralCache&) = delete;

private:
    // Raw storage: a literal is constructed in place once and never moved or destroyed, and
    // `placed` marks the filled slots so that empty ones are never read as objects.
    struct Slot {
        alignas(EskLiteral) unsigned char storage[sizeof(EskLiteral)] = {};
    };

    mutable thread::SpinLock lock_;
    int32_t count_ = 0;
    EskLiteral* placed_[kSlots] = {};
    Slot slots_[kSlots] = {};
};

}  // namespace eskfoundation::impl
