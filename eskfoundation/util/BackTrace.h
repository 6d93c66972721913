// Back traces: the return addresses on a thread's stack, recorded cheaply when an exception is
// made and turned into numbered lines (with names, when a symbolizer is installed) only when
// the trace is printed.
#pragma once

#include <cstdint>

#include "eskfoundation/base/IEskType.h"
#include "eskfoundation/base/Ref.h"

namespace eskfoundation::util {

// A stack trace; printing is its Describe.
class IEskStackTrace : public IEskType {};

class BackTrace : public IEskStackTrace {
public:
    static constexpr int32_t kMaxFrames = 32;

    // Records the calling thread's stack without the constructor's own frames and `skip` more;
    // use CaptureBackTrace.
    explicit BackTrace(uint32_t skip);

    // One line per frame, "%4d %#p\n", or "%4d %#p %s (%s:%d)\n" when the symbolizer hooks
    // know the address.
    void Describe(data::IEskStringAppender* appender) const override;

    int32_t FrameCount() const { return frameCount_; }
    // kMaxFrames entries, innermost first; those past FrameCount() are null.
    void* const* Frames() const { return frames_; }

private:
    int32_t frameCount_;
    void* frames_[kMaxFrames];
};

// A new trace (owned reference) whose first frame is the return address in the caller, after
// `skip` more frames are left out. Out of memory raises EskOutOfMemory; when that exception's
// own trace cannot be allocated in turn, the nested capture gives up and returns an empty
// holder, so that raising it cannot recurse.
Ref<BackTrace> CaptureBackTrace(uint32_t skip);

// Appends the lines of `count` frames to `appender`; a count of 0 appends nothing. Failures of
// the appender propagate.
void AppendFrames(void* const* frames, int32_t count, data::IEskStringAppender* appender);

}  // namespace eskfoundation::util
