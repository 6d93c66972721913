// A channel server listening on a pipe name.
#pragma once

#include "eskfoundation/io/IEskChannelServer.h"

namespace eskfoundation::data {
class IEskString;
}

namespace eskfoundation::io {

class IEskPipeServer : public IEskChannelServer {
public:
    // The pipe name the server listens on, borrowed.
    virtual data::IEskString* GetName() const = 0;
};

}  // namespace eskfoundation::io
