// The type-tested conversion by which a handle becomes the interface a caller needs.
#pragma once

#include <type_traits>
#include <typeinfo>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/base/IEskType.h"

namespace eskfoundation {

// Null gives null. Otherwise the object's dynamic type is tested against T: a match gives the
// converted pointer (borrowed, no Retain), a mismatch raises EskBadCast
// "Cannot cast <object's class> to <T>".
template <class T>
T* Cast(IEskType* object) {
    if (object == nullptr) {
        return nullptr;
    }
    if (T* converted = dynamic_cast<T*>(object)) {
        return converted;
    }
    base::RaiseBadCast(typeid(T), object);
}

template <class T>
const T* Cast(const IEskType* object) {
    if (object == nullptr) {
        return nullptr;
    }
    if (const T* converted = dynamic_cast<const T*>(object)) {
        return converted;
    }
    base::RaiseBadCast(typeid(T), object);
}

// Cast<T> for a caller that knows which class its objects have in practice. An object whose
// dynamic type is exactly Expected is converted after one comparison of addresses, where
// dynamic_cast walks the class hierarchy comparing names. Every other object, a class derived
// from Expected included, takes the general Cast<T> with its result and its error. The same
// type information object means the same class; should another module hold its own copy for
// Expected, its objects only take the general way.
template <class T, class Expected>
T* Cast(IEskType* object) {
    static_assert(std::is_base_of_v<T, Expected>, "the expected class implements T");
    if (object != nullptr && &typeid(*object) == &typeid(Expected)) {
        return static_cast<Expected*>(object);
    }
    return Cast<T>(object);
}

}  // namespace eskfoundation
