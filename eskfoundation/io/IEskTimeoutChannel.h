// A channel whose reads and writes give up after a time limit.
#pragma once

#include "eskfoundation/io/IEskChannel.h"

namespace eskfoundation::io {

class IEskTimeoutChannel : public IEskChannel {
public:
    // Seconds; 0 (the start value) waits until the operation completes.
    virtual double GetTimeout() const = 0;
    // A negative value raises EskIllegalArgument "timeout < 0" and keeps the old one. When a
    // wait runs out, the channel closes itself and raises EskTimeOut.
    virtual void SetTimeout(double seconds) = 0;
};

}  // namespace eskfoundation::io
