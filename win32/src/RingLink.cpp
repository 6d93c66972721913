/*
 * Lets a client socket announce before connecting that a ring offer will follow, sizes rings, and
 * gives each half of a link one descriptor to wait on. The announcement is the socket's own bound
 * address: MarkOfferingClient binds it, and ClientWillOffer reads it back through the accepted
 * socket, so no stream byte is spent. The poll sets are made on demand, kept in atomics and closed
 * with the link.
 */
#include "RingLink.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>

namespace standin {

namespace {

// The abstract names of offering clients: the prefix, then 16 random hexadecimal digits, which
// nobody can guess to take the name first.
constexpr char kOfferPrefix[] = "standin-ring-offer-";
constexpr size_t kOfferPrefixLength = sizeof kOfferPrefix - 1;
constexpr size_t kRandomDigits = 16;

// EPOLLHUP and EPOLLERR are reported without being asked for, so EPOLLRDHUP is enough for the
// socket; its unread bytes never make the set ready.
int MakePollSet(int wakeFd, int socket) {
    const int set = epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) {
        return -1;
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = wakeFd;
    epoll_event peer{};
    peer.events = EPOLLRDHUP;
    peer.data.fd = socket;
    if (epoll_ctl(set, EPOLL_CTL_ADD, wakeFd, &wake) != 0 ||
        epoll_ctl(set, EPOLL_CTL_ADD, socket, &peer) != 0) {
        // close() may overwrite errno, which the caller is promised.
        const int error = errno;
        close(set);
        errno = error;
        return -1;
    }
    return set;
}

}  // namespace

// With bufferSize 4096 and a send buffer of 212992, CapacityFor gets 212992. If the query fails,
// bufferSize alone decides.
uint32_t RingCapacity(int socket, uint32_t bufferSize) {
    int sendBuffer = 0;
    socklen_t length = sizeof sendBuffer;
    if (getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length) != 0 || sendBuffer < 0) {
        sendBuffer = 0;
    }
    const uint32_t socketTakes = static_cast<uint32_t>(sendBuffer);
    return SharedRing::CapacityFor(bufferSize > socketTakes ? bufferSize : socketTakes);
}

bool MarkOfferingClient(int socket) {
    unsigned char random[kRandomDigits / 2];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name starts with a zero byte and is not a file.
    memcpy(address.sun_path + 1, kOfferPrefix, kOfferPrefixLength);
    static const char digits[] = "0123456789abcdef";
    char* at = address.sun_path + 1 + kOfferPrefixLength;
    // Eight random bytes give sixteen digits, high half first: 0x3f becomes "3f".
    for (unsigned char byte : random) {
        *at++ = digits[byte >> 4];
        *at++ = digits[byte & 15];
    }
    // The length is part of an abstract name, so it must be exact: passing sizeof address would
    // add trailing zero bytes to the name, and ClientWillOffer would not match it.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                                    kOfferPrefixLength + kRandomDigits);
    return bind(socket, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

bool ClientWillOffer(int socket) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return false;
    }
    const socklen_t expected = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                                      kOfferPrefixLength + kRandomDigits);
    // An unbound client returns a shorter address, so the length is tested before the path is
    // read.
    return length == expected && address.sun_path[0] == '\0' &&
           memcmp(address.sun_path + 1, kOfferPrefix, kOfferPrefixLength) == 0;
}

RingLink::~RingLink() {
    for (const std::atomic<int>* set : {&readPoll_, &writePoll_}) {
        if (set->load() >= 0) {
            close(set->load());
        }
    }
}

bool RingLink::MakeReadPollSet(int socket) {
    if (readPoll_.load(std::memory_order_relaxed) < 0) {
        // The half's lock lets the loads here be relaxed; the release store pairs with the acquire
        // in ReadPollFd. A failure stores -1, so the next call tries again.
        readPoll_.store(MakePollSet(ring_.In().WakeFd(), socket), std::memory_order_release);
    }
    return readPoll_.load(std::memory_order_relaxed) >= 0;
}

bool RingLink::MakeWritePollSet(int socket) {
    if (writePoll_.load(std::memory_order_relaxed) < 0) {
        writePoll_.store(MakePollSet(ring_.Out().WakeFd(), socket), std::memory_order_release);
    }
    return writePoll_.load(std::memory_order_relaxed) >= 0;
}

// Ends only when a read fails, so wakeFd must be non-blocking.
void RingLink::Drain(int wakeFd) {
    uint64_t count = 0;
    while (read(wakeFd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
    }
}

}  // namespace standin
