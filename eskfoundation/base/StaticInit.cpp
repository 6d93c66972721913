// The library's static initialisation, in one place so that its order is the order written
// here: the exit handler for the loading thread's record, the thread-local slot with that
// record installed, then the platform literals.
#include "eskfoundation/impl/EskLiteral.h"
#include "eskfoundation/thread/TLS.h"

namespace eskfoundation::base {

namespace {

struct StaticInit {
    StaticInit() {
        thread::TLS::Initialize();
        impl::PlaceStaticLiterals();
    }
};

const StaticInit staticInit;

}  // namespace

}  // namespace eskfoundation::base
