#include "RingHandshake.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace standin {

namespace {

constexpr uint32_t kOfferMagic = 0x4f524e47;   // "GNRO"
constexpr uint32_t kAnswerMagic = 0x41524e47;  // "GNRA"
constexpr uint32_t kVersion = 1;
constexpr size_t kOfferSize = 16;
constexpr size_t kAnswerSize = 8;
// The memfd and the eventfds.
constexpr size_t kOfferDescriptors = 1 + kRingEvents;

void PutWord(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t GetWord(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

bool SendWhole(int socket, const unsigned char* bytes, size_t size, const int* fds, size_t count) {
    iovec part{const_cast<unsigned char*>(bytes), size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kOfferDescriptors)];
    if (count > 0) {
        memset(control, 0, sizeof control);
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * count);
        memcpy(CMSG_DATA(header), fds, sizeof(int) * count);
    }
    ssize_t sent;
    do {
        sent = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(size)) {
        return true;
    }
    if (sent >= 0) {
        errno = EAGAIN;
    }
    return false;
}

// Receives up to `size` bytes and the descriptors that come with them: the first
// kOfferDescriptors into `fds` (the rest -1, `count` how many came); any more are closed. With
// `peek` nothing is consumed. Returns the count of bytes, 0 at the end of the stream, -1 with
// errno.
ssize_t ReceiveRecord(int socket, unsigned char* bytes, size_t size, int (&fds)[kOfferDescriptors],
                      size_t& count, bool peek, bool& truncated) {
    iovec part{bytes, size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (kOfferDescriptors + 3))];
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC | (peek ? MSG_PEEK : 0));
    } while (got < 0 && errno == EINTR);
    count = 0;
    truncated = got >= 0 && (message.msg_flags & MSG_CTRUNC) != 0;
    for (int& fd : fds) fd = -1;
    for (cmsghdr* header = got >= 0 ? CMSG_FIRSTHDR(&message) : nullptr; header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const size_t here = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < here; ++i) {
            int one;
            memcpy(&one, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (count < kOfferDescriptors) {
                fds[count] = one;
            } else {
                close(one);
            }
            ++count;
        }
    }
    return got;
}

void CloseAll(int (&fds)[kOfferDescriptors]) {
    for (int& fd : fds) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// Looks at the first record of the stream: kTaken when `size` bytes that start with `magic`
// came with `descriptors` descriptors (no fewer, no more), which stay open in `fds` only when
// not peeking.
// `cut`: the bytes of a whole record came, but some of their descriptors could not be
// received (no descriptor left in this process).
OfferOutcome Look(int socket, uint32_t magic, unsigned char* bytes, size_t size, size_t descriptors,
                  int (&fds)[kOfferDescriptors], bool peek, bool* cut = nullptr) {
    size_t count = 0;
    bool truncated = false;
    const ssize_t got = ReceiveRecord(socket, bytes, size, fds, count, peek, truncated);
    if (cut != nullptr) {
        *cut = truncated && got == static_cast<ssize_t>(size) && GetWord(bytes) == magic;
    }
    const bool complete =
        got == static_cast<ssize_t>(size) && GetWord(bytes) == magic && count == descriptors;
    if (peek || !complete) {
        CloseAll(fds);
    }
    if (got == 0 || (got < 0 && (errno == ECONNRESET || errno == EPIPE))) {
        return OfferOutcome::kEnded;
    }
    if (got < 0) {
        return OfferOutcome::kNotYet;
    }
    if (complete) {
        return OfferOutcome::kTaken;
    }
    // A record sent whole arrives whole; fewer bytes with the magic are the start of one still
    // coming.
    if (got < static_cast<ssize_t>(size) && got >= 4 && GetWord(bytes) == magic) {
        return OfferOutcome::kNotYet;
    }
    return OfferOutcome::kNoOffer;
}

}  // namespace

bool SendRingOffer(int socket, const SharedRing& ring, uint32_t toPeer, uint32_t fromPeer) {
    unsigned char record[kOfferSize];
    PutWord(record, kOfferMagic);
    PutWord(record + 4, kVersion);
    PutWord(record + 8, toPeer);
    PutWord(record + 12, fromPeer);
    int fds[kOfferDescriptors] = {ring.Descriptor()};
    for (int i = 0; i < kRingEvents; ++i) {
        fds[1 + i] = ring.Event(static_cast<RingEvent>(i));
    }
    return SendWhole(socket, record, sizeof record, fds, kOfferDescriptors);
}

ReceivedOffer ReceiveRingOffer(int socket, SharedRing& ring) {
    unsigned char record[kOfferSize];
    int fds[kOfferDescriptors];
    ReceivedOffer result;
    bool cut = false;
    result.outcome =
        Look(socket, kOfferMagic, record, sizeof record, kOfferDescriptors, fds, true, &cut);
    if (result.outcome == OfferOutcome::kNoOffer && cut) {
        // An offer whose descriptors this process had no room for: consumed and refused, so
        // that its bytes never reach the stream.
        Look(socket, kOfferMagic, record, sizeof record, kOfferDescriptors, fds, false);
        CloseAll(fds);
        result.outcome = OfferOutcome::kRefused;
        result.refusal = RingRefusal::kNoMemory;
        return result;
    }
    if (result.outcome != OfferOutcome::kTaken) {
        return result;
    }
    result.outcome =
        Look(socket, kOfferMagic, record, sizeof record, kOfferDescriptors, fds, false);
    if (result.outcome != OfferOutcome::kTaken) {
        return result;
    }
    if (GetWord(record + 4) != kVersion) {
        CloseAll(fds);
        result.outcome = OfferOutcome::kRefused;
        result.refusal = RingRefusal::kBadCapacity;
        return result;
    }
    // The ring's capacities are the creator's: what it sends becomes what this end receives.
    const int events[kRingEvents] = {fds[1], fds[2], fds[3], fds[4]};
    result.refusal = ring.Adopt(fds[0], GetWord(record + 8), GetWord(record + 12), events);
    result.outcome =
        result.refusal == RingRefusal::kNone ? OfferOutcome::kTaken : OfferOutcome::kRefused;
    return result;
}

bool SendRingAnswer(int socket, RingRefusal refusal) {
    unsigned char record[kAnswerSize];
    PutWord(record, kAnswerMagic);
    PutWord(record + 4, static_cast<uint32_t>(refusal));
    return SendWhole(socket, record, sizeof record, nullptr, 0);
}

ReceivedOffer ReceiveRingAnswer(int socket) {
    unsigned char record[kAnswerSize];
    int fds[kOfferDescriptors];
    ReceivedOffer result;
    result.outcome = Look(socket, kAnswerMagic, record, sizeof record, 0, fds, true);
    if (result.outcome != OfferOutcome::kTaken) {
        return result;
    }
    result.outcome = Look(socket, kAnswerMagic, record, sizeof record, 0, fds, false);
    if (result.outcome != OfferOutcome::kTaken) {
        return result;
    }
    const uint32_t verdict = GetWord(record + 4);
    result.refusal = verdict <= static_cast<uint32_t>(RingRefusal::kNotAnEvent)
                         ? static_cast<RingRefusal>(verdict)
                         : RingRefusal::kNotAnEvent;
    result.outcome =
        result.refusal == RingRefusal::kNone ? OfferOutcome::kTaken : OfferOutcome::kRefused;
    return result;
}

}  // namespace standin
