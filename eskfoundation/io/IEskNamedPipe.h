// One end of a named pipe, as the Java bridge sees it.
#pragma once

#include <cstdint>

#include "eskfoundation/io/IEskTimeoutChannel.h"

namespace eskfoundation::data {
class IEskString;
}

namespace eskfoundation::io {

class IEskNamedPipe : public IEskTimeoutChannel {
public:
    // The pipe itself.
    virtual IEskChannel* OutChannel() = 0;
    // The outgoing buffer size in bytes, as the system reports it.
    virtual uint32_t OutBufferSize() const = 0;
    // The pipe itself.
    virtual IEskChannel* InChannel() = 0;
    // The incoming buffer size in bytes, as the system reports it.
    virtual uint32_t InBufferSize() const = 0;
    // The name the pipe was opened or created with, borrowed.
    virtual data::IEskString* GetName() const = 0;
};

}  // namespace eskfoundation::io
