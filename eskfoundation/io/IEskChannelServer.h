// A server that hands out one connected channel per client.
#pragma once

#include "eskfoundation/base/IEskType.h"
#include "eskfoundation/io/IEskChannel.h"

namespace eskfoundation::io {

class IEskChannelServer : public IEskType {
public:
    // Blocks until a client connects or the server is closed and returns the connection,
    // autoreleased: a caller that keeps it retains it. A closed server raises EskIllegalState,
    // a system failure EskSysError.
    virtual IEskChannel* Accept() = 0;
    // True until Close.
    virtual bool IsOpen() const = 0;
    // Stops the server; an Accept blocked in another thread returns with the closed failure. A
    // second Close does nothing.
    virtual void Close() = 0;
};

}  // namespace eskfoundation::io
