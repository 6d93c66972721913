// A seam for tests: a function told when a pipe call starts and ends its wait for a transfer
// or a connect that has gone pending, so that a test can act on a thread it knows to be
// waiting instead of sleeping. Windows cannot tell another thread's state; the system may
// complete or cancel the pending operation at any moment from then on, so a test that acts
// once it is told meets the same pipe as one that acts while the thread sleeps in the wait.
#pragma once

namespace eskfoundation::io {

// `waiting` is true as the wait starts and false once it has returned. Called on the waiting
// thread; must not call back into the pipe.
using PipeWaitObserver = void (*)(bool waiting);

// Null (the default) tells nobody.
void SetPipeWaitObserver(PipeWaitObserver observer);

// Tells the observer, if one is set, around the wait of its lifetime.
class PipeWaitScope {
public:
    PipeWaitScope();
    ~PipeWaitScope();
    PipeWaitScope(const PipeWaitScope&) = delete;
    PipeWaitScope& operator=(const PipeWaitScope&) = delete;

private:
    const PipeWaitObserver observer_;
};

}  // namespace eskfoundation::io
