// The type-tested conversion by which a handle becomes the interface a caller needs.
#pragma once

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

}  // namespace eskfoundation
