// Fuzzes the shared ring's reading side and its hand-shake. Some inputs run the stream model of
// MessageStreamModel.h, whose bytes reach the ring as a peer's writer would put them there (a
// small ring, so that messages stream through it in parts): the reads must be those of the
// socket path. The other half play a hostile peer that writes any values into the indices and
// the bytes between reads and writes: the ends must then fail or go on, and never copy outside
// the ring or the caller's buffer. The rest send any bytes, with or without a descriptor of any
// kind beside them, where an offer or an answer is expected: only a well-formed record with a
// region that passes every check is taken, and no descriptor stays open otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "MessageStreamModel.h"
#include "RingFraming.h"
#include "RingHandshake.h"
#include "SharedRing.h"

namespace {

using fuzzmodel::Check;
using standin::RingFault;
using standin::RingRefusal;

constexpr uint32_t kCapacity = 4096;

// A ring taken by the offer over a socket pair, as two ends of a connection take it.
struct Rings {
    standin::SharedRing creator;
    standin::SharedRing adopter;
    Rings() {
        int fds[2];
        Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair failed");
        Check(creator.Create(kCapacity, kCapacity) == RingRefusal::kNone, "no ring");
        Check(standin::SendRingOffer(fds[0], creator, kCapacity, kCapacity), "no offer sent");
        Check(standin::ReceiveRingOffer(fds[1], adopter).outcome == standin::OfferOutcome::kTaken,
              "offer not taken");
        creator.CloseDescriptor();
        close(fds[0]);
        close(fds[1]);
    }
};

// The model's stream goes through a socket into the ring, as far as the ring has room.
class RingChannel {
public:
    static constexpr bool kEmptyReads = true;

    RingChannel() {
        int fds[2];
        Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0,
              "socketpair failed");
        source_ = fds[0];
        writer_ = fds[1];
    }
    ~RingChannel() {
        close(source_);
        close(writer_);
    }
    RingChannel(const RingChannel&) = delete;
    RingChannel& operator=(const RingChannel&) = delete;

    int WriterFd() const { return writer_; }

    // Reads as the socket path would with everything delivered at hand: the ring is filled
    // again as long as the read could take more than it holds.
    DWORD Read(char* buffer, DWORD length, DWORD& done, bool messageMode, bool) {
        standin::RingConsumer& in = rings_.adopter.In();
        for (;;) {
            const bool moved = Pump();
            const size_t before = in.Available();
            const DWORD result = reader_.Read(in, buffer, length, done, messageMode, ended_);
            const bool couldTakeMore = result == ERROR_IO_PENDING ||
                                       (!messageMode && result == ERROR_SUCCESS && done < length);
            const bool progress = moved || in.Available() < before;
            if (!progress || !couldTakeMore) return result;
        }
    }

    DWORD Cancel(char* buffer, DWORD length, DWORD& done, bool messageMode) {
        const DWORD result = Read(buffer, length, done, messageMode, true);
        if (result != ERROR_IO_PENDING) return result;
        reader_.GiveBack(buffer, done);
        done = 0;
        return ERROR_OPERATION_ABORTED;
    }

private:
    // Moves what the socket holds into the ring, as far as it has room; true when it moved
    // any. The end of the socket's stream is the peer's end only once everything is in.
    bool Pump() {
        standin::RingProducer& out = rings_.creator.Out();
        bool moved = false;
        for (;;) {
            const size_t room = out.Room();
            if (room == 0) return moved;
            char chunk[kCapacity];
            const ssize_t got = recv(source_, chunk, room, MSG_DONTWAIT);
            if (got == 0) {
                ended_ = true;
                return moved;
            }
            if (got < 0) return moved;
            Check(out.Write(chunk, static_cast<size_t>(got)) == static_cast<size_t>(got),
                  "the ring took less than its room");
            moved = true;
        }
    }

    Rings rings_;
    standin::RingReader reader_{true};
    int source_ = -1;
    int writer_ = -1;
    bool ended_ = false;
};

void RunModel(FuzzedDataProvider& input) {
    RingChannel channel;
    fuzzmodel::Run<RingChannel> run(input, channel);
    for (int step = 0; step < 200 && input.remaining_bytes() > 0 && !run.Ended(); ++step) {
        run.Step();
    }
    run.Finish();
}

// Anything in the region, at any moment: what a read or write gives must stay within bounds,
// and once an end has found a fault it stays failed.
void RunHostile(FuzzedDataProvider& input) {
    Rings rings;
    standin::RingReader reader(input.ConsumeBool());
    standin::RingWriter writer(input.ConsumeBool());
    std::vector<char> buffer;
    std::vector<char> source(70000, 'w');
    DWORD writeDone = 0;
    DWORD writeLength = 0;
    for (int step = 0; step < 300 && input.remaining_bytes() > 0; ++step) {
        standin::RingIndices* toAdopter = rings.creator.Out().Shared();
        standin::RingIndices* toCreator = rings.adopter.Out().Shared();
        switch (input.ConsumeIntegralInRange(0, 6)) {
            case 0:
                std::atomic_ref<uint64_t>(toAdopter->head)
                    .store(input.ConsumeBool()
                               ? input.ConsumeIntegral<uint64_t>()
                               : input.ConsumeIntegralInRange<uint64_t>(0, 3 * kCapacity));
                break;
            case 1:
                std::atomic_ref<uint64_t>(toCreator->tail)
                    .store(input.ConsumeBool()
                               ? input.ConsumeIntegral<uint64_t>()
                               : input.ConsumeIntegralInRange<uint64_t>(0, 3 * kCapacity));
                break;
            case 2: {
                // Bytes anywhere in the ring the adopter reads.
                const std::string bytes = input.ConsumeRandomLengthString(64);
                if (!bytes.empty()) {
                    rings.creator.Out().Stage(bytes.data(),
                                              std::min<size_t>(bytes.size(), kCapacity));
                }
                break;
            }
            case 3:
                std::atomic_ref<uint32_t>(toAdopter->consumerWaits)
                    .store(input.ConsumeIntegral<uint32_t>());
                break;
            case 4: {
                const DWORD length = input.ConsumeIntegralInRange<DWORD>(0, 70000);
                buffer.assign(length, 0);
                DWORD done = 0;
                const DWORD result = reader.Read(rings.adopter.In(), buffer.data(), length, done,
                                                 input.ConsumeBool(), input.ConsumeBool());
                Check(done <= length, "read beyond the buffer");
                Check(result == ERROR_SUCCESS || result == ERROR_MORE_DATA ||
                          result == ERROR_IO_PENDING || result == ERROR_BROKEN_PIPE,
                      "a read gave an unexpected result");
                if (rings.adopter.In().Fault() != RingFault::kNone) {
                    Check(result == ERROR_BROKEN_PIPE || done > 0, "a fault went unreported");
                }
                if (result == ERROR_IO_PENDING && input.ConsumeBool())
                    reader.GiveBack(buffer.data(), done);
                break;
            }
            case 5: {
                DWORD total = 0, left = 0;
                reader.Peek(rings.adopter.In(), total, left, input.ConsumeBool());
                break;
            }
            default: {
                if (writeDone == writeLength) {
                    writeLength = input.ConsumeIntegralInRange<DWORD>(0, 70000);
                    writeDone = 0;
                }
                const bool failed = rings.adopter.Out().Fault() != RingFault::kNone;
                const DWORD result =
                    writer.Write(rings.adopter.Out(), source.data(), writeLength, writeDone);
                Check(writeDone <= writeLength, "wrote beyond the source");
                Check(!failed || result == ERROR_BROKEN_PIPE, "a failed end wrote on");
                break;
            }
        }
    }
}

int OpenDescriptors() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

// A descriptor of a kind the input picks, to go beside the bytes: a memfd of any size and
// seals, a pipe, or an eventfd.
int MakeDescriptor(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange(0, 2)) {
        case 0: {
            const int fd = memfd_create("fuzz-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
            Check(fd >= 0, "memfd_create failed");
            const size_t pages = input.ConsumeIntegralInRange<size_t>(0, 40);
            Check(ftruncate(fd, static_cast<off_t>(pages * 4096 +
                                                   input.ConsumeIntegralInRange(0, 1) * 100)) == 0,
                  "ftruncate failed");
            fcntl(fd, F_ADD_SEALS, input.ConsumeIntegralInRange<int>(0, 15));
            return fd;
        }
        case 1: {
            int fds[2];
            Check(pipe2(fds, O_CLOEXEC) == 0, "pipe2 failed");
            close(fds[1]);
            return fds[0];
        }
        default: {
            const int fd = eventfd(0, EFD_CLOEXEC);
            Check(fd >= 0, "eventfd failed");
            return fd;
        }
    }
}

void RunHandshake(FuzzedDataProvider& input) {
    const int before = OpenDescriptors();
    {
        int fds[2];
        Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair failed");
        const bool answer = input.ConsumeBool();
        // Up to seven descriptors, which is more than an offer takes.
        std::vector<int> attached(input.ConsumeIntegralInRange<size_t>(0, 7));
        for (int& fd : attached) fd = MakeDescriptor(input);
        std::string bytes = input.ConsumeRandomLengthString(40);
        if (bytes.empty()) bytes = "x";
        iovec part{bytes.data(), bytes.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 7)] = {};
        if (!attached.empty()) {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(sizeof(int) * attached.size());
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int) * attached.size());
            std::memcpy(CMSG_DATA(header), attached.data(), sizeof(int) * attached.size());
        }
        Check(sendmsg(fds[0], &message, 0) == static_cast<ssize_t>(bytes.size()), "sendmsg failed");
        for (int fd : attached) close(fd);
        if (input.ConsumeBool()) shutdown(fds[0], SHUT_WR);
        standin::SharedRing ring;
        const standin::ReceivedOffer got =
            answer ? standin::ReceiveRingAnswer(fds[1]) : standin::ReceiveRingOffer(fds[1], ring);
        if (got.outcome == standin::OfferOutcome::kTaken) {
            Check(answer ? attached.empty() && bytes.size() >= 8
                         : attached.size() == 5 && ring.IsMapped(),
                  "taken without a well-formed record");
        } else {
            Check(!ring.IsMapped(), "a refused region stayed mapped");
        }
        close(fds[0]);
        close(fds[1]);
    }
    Check(OpenDescriptors() == before, "a descriptor stayed open");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    switch (input.ConsumeIntegralInRange(0, 3)) {
        case 0:
        case 1:
            RunModel(input);
            break;
        case 2:
            RunHostile(input);
            break;
        default:
            RunHandshake(input);
            break;
    }
    return 0;
}
