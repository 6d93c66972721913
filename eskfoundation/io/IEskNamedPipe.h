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
    // Whether a read has found the end of the stream: the peer has closed, or a Close of this end
    // cut the read short. Read gives 0 both then and for an empty message; this tells them apart.
    virtual bool HasEnded() const = 0;
    // The bytes that have arrived and that reads could take now without waiting (on a message
    // pipe, those of the messages without their framing); 0 where the pipe cannot tell, and
    // once the peer has closed and every byte is read.
    virtual uint32_t Available() const { return 0; }
};

}  // namespace eskfoundation::io
