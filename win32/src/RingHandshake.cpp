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

void PutWord(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t GetWord(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

bool SendWhole(int socket, const unsigned char* bytes, size_t size, int fd) {
    iovec part{const_cast<unsigned char*>(bytes), size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        memset(control, 0, sizeof control);
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &fd, sizeof(int));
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

// Receives up to `size` bytes and at most one descriptor (into `fd`, else -1); with `peek`
// nothing is consumed. Returns the count, 0 at the end of the stream, -1 with errno.
ssize_t ReceiveRecord(int socket, unsigned char* bytes, size_t size, int& fd, bool peek) {
    iovec part{bytes, size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC | (peek ? MSG_PEEK : 0));
    } while (got < 0 && errno == EINTR);
    fd = -1;
    // Every descriptor that came is closed but the first, whatever the record turns out to be.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int one;
            memcpy(&one, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (fd < 0) {
                fd = one;
            } else {
                close(one);
            }
        }
    }
    return got;
}

// Looks at the first record of the stream: kTaken when `size` bytes that start with `magic`
// came with a descriptor, which stays open in `fd` only when not peeking.
OfferOutcome Look(int socket, uint32_t magic, unsigned char* bytes, size_t size, bool withFd,
                  int& fd, bool peek) {
    const ssize_t got = ReceiveRecord(socket, bytes, size, fd, peek);
    const bool complete =
        got == static_cast<ssize_t>(size) && GetWord(bytes) == magic && (fd >= 0) == withFd;
    if (peek && fd >= 0) {
        close(fd);
        fd = -1;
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
    // A record sent whole arrives whole; fewer bytes with the magic and a descriptor are the
    // start of one still coming.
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
    return SendWhole(socket, record, sizeof record, ring.Descriptor());
}

ReceivedOffer ReceiveRingOffer(int socket, SharedRing& ring) {
    unsigned char record[kOfferSize];
    int fd = -1;
    ReceivedOffer result;
    result.outcome = Look(socket, kOfferMagic, record, sizeof record, true, fd, true);
    if (result.outcome != OfferOutcome::kTaken) {
        return result;
    }
    result.outcome = Look(socket, kOfferMagic, record, sizeof record, true, fd, false);
    if (result.outcome != OfferOutcome::kTaken) {
        if (fd >= 0) close(fd);
        return result;
    }
    if (GetWord(record + 4) != kVersion) {
        close(fd);
        result.outcome = OfferOutcome::kRefused;
        result.refusal = RingRefusal::kBadCapacity;
        return result;
    }
    // The ring's capacities are the creator's: what it sends becomes what this end receives.
    result.refusal = ring.Adopt(fd, GetWord(record + 8), GetWord(record + 12));
    result.outcome =
        result.refusal == RingRefusal::kNone ? OfferOutcome::kTaken : OfferOutcome::kRefused;
    return result;
}

bool SendRingAnswer(int socket, RingRefusal refusal) {
    unsigned char record[kAnswerSize];
    PutWord(record, kAnswerMagic);
    PutWord(record + 4, static_cast<uint32_t>(refusal));
    return SendWhole(socket, record, sizeof record, -1);
}

ReceivedOffer ReceiveRingAnswer(int socket) {
    unsigned char record[kAnswerSize];
    int fd = -1;
    ReceivedOffer result;
    result.outcome = Look(socket, kAnswerMagic, record, sizeof record, false, fd, true);
    if (result.outcome != OfferOutcome::kTaken) {
        return result;
    }
    result.outcome = Look(socket, kAnswerMagic, record, sizeof record, false, fd, false);
    if (result.outcome != OfferOutcome::kTaken) {
        return result;
    }
    const uint32_t verdict = GetWord(record + 4);
    result.refusal = verdict <= static_cast<uint32_t>(RingRefusal::kCannotMap)
                         ? static_cast<RingRefusal>(verdict)
                         : RingRefusal::kCannotMap;
    result.outcome =
        result.refusal == RingRefusal::kNone ? OfferOutcome::kTaken : OfferOutcome::kRefused;
    return result;
}

}  // namespace standin
