// Objects that can hand out an equal copy of themselves.
#pragma once

#include "eskfoundation/base/IEskType.h"

namespace eskfoundation::util {

class IEskCloning : public IEskType {
public:
    // An owned reference to an equal object; immutable values return themselves retained.
    virtual IEskCloning* Clone() const = 0;
};

}  // namespace eskfoundation::util
