// Fuzzes the stand-in's message framing reader alone over a socket pair, against the stream
// model of MessageStreamModel.h. The reader's memory is its read-ahead buffer alone, held only
// while it has bytes or a read under way, and the run is bounded by the input's size.
#include <sys/socket.h>
#include <unistd.h>

#include "MessageReader.h"
#include "MessageStreamModel.h"

namespace {

using fuzzmodel::Check;

class SocketPairChannel {
public:
    static constexpr bool kEmptyReads = true;

    SocketPairChannel() {
        int fds[2];
        Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0,
              "socketpair failed");
        reader_ = fds[0];
        writer_ = fds[1];
    }
    ~SocketPairChannel() {
        close(reader_);
        close(writer_);
    }
    SocketPairChannel(const SocketPairChannel&) = delete;
    SocketPairChannel& operator=(const SocketPairChannel&) = delete;

    int WriterFd() const { return writer_; }

    DWORD Read(char* buffer, DWORD length, DWORD& done, bool messageMode, bool) {
        const DWORD result = messages_.Read(reader_, buffer, length, done, messageMode);
        if (result == ERROR_IO_PENDING && done == 0 && !messages_.HasBuffered()) {
            Check(!messages_.HoldsReadAhead(), "a read waits with an empty read-ahead kept");
        }
        return result;
    }

    // As a pipe end cancels: what is there first, then the part taken goes back.
    DWORD Cancel(char* buffer, DWORD length, DWORD& done, bool messageMode) {
        const DWORD result = messages_.Read(reader_, buffer, length, done, messageMode);
        if (result != ERROR_IO_PENDING) return result;
        messages_.GiveBack(buffer, done);
        done = 0;
        return ERROR_OPERATION_ABORTED;
    }

private:
    int reader_ = -1;
    int writer_ = -1;
    standin::MessageReader messages_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    SocketPairChannel channel;
    fuzzmodel::Run<SocketPairChannel> run(input, channel);
    for (int step = 0; step < 200 && input.remaining_bytes() > 0 && !run.Ended(); ++step) {
        run.Step();
    }
    run.Finish();
    return 0;
}
