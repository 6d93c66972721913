// The owning holder of one reference to a counted object.
#pragma once

#include <utility>

#include "eskfoundation/base/IEskType.h"

namespace eskfoundation {

// Holds one reference and releases it when destroyed. Construction from a pointer adopts a
// reference the caller already owns (no Retain): creation functions hand their new object back
// in a Ref. Copies retain, moves transfer.
template <class T>
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(T* adopted) noexcept : object_(adopted) {}
    Ref(const Ref& other) noexcept : object_(Retain(other.object_)) {}
    Ref(Ref&& other) noexcept : object_(other.Detach()) {}
    template <class U>
    Ref(Ref<U>&& other) noexcept : object_(other.Detach()) {}
    ~Ref() { Release(object_); }

    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }

    // Hands the reference to the caller and empties the holder.
    T* Detach() noexcept { return std::exchange(object_, nullptr); }

    T* Get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

}  // namespace eskfoundation
