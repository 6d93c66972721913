// Server instances and client opens over the announced abstract addresses of a name.
#include "Listener.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "Internal.h"

namespace standin {

bool PeerUid(int fd, uint32_t& uid) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return false;
    }
    uid = static_cast<uint32_t>(credentials.uid);
    return true;
}

Listener::Listener(const char* key, const PipeMeta& meta) : meta_(meta) {
    memcpy(key_, key, sizeof key_);
}

Listener::~Listener() {
    for (int fd : {listenFd_, announceFd_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    for (int fd : retiredFds_) {
        close(fd);
    }
}

DWORD Listener::Create(const char* key, bool first, PipeMeta& meta, Listener*& result) {
    InstanceEntry entries[kMaxInstanceIndex];
    const size_t count = ListInstances(key, entries, kMaxInstanceIndex);
    if (count > 0) {
        // Later instances take the type, limit and sizes of the instances that exist.
        const PipeMeta& existing = entries[0].meta;
        const bool foreign = std::any_of(entries, entries + count, [&](const InstanceEntry& e) {
            return e.meta.uid != meta.uid;
        });
        if (first || foreign || existing.message != meta.message) {
            return ERROR_ACCESS_DENIED;
        }
        if (existing.maxInstances != PIPE_UNLIMITED_INSTANCES && count >= existing.maxInstances) {
            return ERROR_PIPE_BUSY;
        }
        meta = existing;
    }
    auto* listener = new Listener(key, meta);
    const DWORD error = listener->Open(first, entries, count);
    if (error != ERROR_SUCCESS) {
        delete listener;
        return error;
    }
    result = listener;
    return ERROR_SUCCESS;
}

Listener::AcceptResult Listener::TryAccept(uint32_t uid, int& client, DWORD& error) {
    for (;;) {
        if (listenFd_ < 0) {
            error = ERROR_BROKEN_PIPE;
            return AcceptResult::kFailed;
        }
        pollfd entry{listenFd_, POLLIN, 0};
        if (poll(&entry, 1, 0) != 1) {
            return AcceptResult::kNone;
        }
        // Refuse further clients before taking this one, so that none can slip into the
        // queue that accept has just emptied and wait there for nobody.
        shutdown(listenFd_, SHUT_RD);
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        uint32_t peer = 0;
        if (fd >= 0 && PeerUid(fd, peer) && peer == uid) {
            client = fd;
            return AcceptResult::kAccepted;
        }
        // A client of another user, or one that went away: listen afresh. The old socket
        // stays open (it polls readable from now on) so that a thread polling it wakes and
        // no descriptor number changes under it.
        if (fd >= 0) {
            close(fd);
        }
        retiredFds_.push_back(listenFd_);
        listenFd_ = -1;
        close(announceFd_);
        announceFd_ = -1;
        const DWORD failure = Open(false, nullptr, 0);
        if (failure != ERROR_SUCCESS) {
            error = failure;
            return AcceptResult::kFailed;
        }
    }
}

void Listener::Shutdown() {
    if (listenFd_ >= 0) {
        shutdown(listenFd_, SHUT_RD);
    }
    if (announceFd_ >= 0) {
        close(announceFd_);
        announceFd_ = -1;
    }
}

DWORD Listener::Open(bool first, const InstanceEntry* taken, size_t takenCount) {
    const unsigned last = first ? 1 : kMaxInstanceIndex;
    for (unsigned index = 0; index < last; ++index) {
        if (std::any_of(taken, taken + takenCount,
                        [index](const InstanceEntry& e) { return e.index == index; })) {
            continue;
        }
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listener < 0) {
            return ErrorFromErrno(errno);
        }
        sockaddr_un address;
        const socklen_t length = InstanceAddress(key_, index, address);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            const int error = errno;
            close(listener);
            if (error == EADDRINUSE) {
                continue;
            }
            return ErrorFromErrno(error);
        }
        // A backlog of 0 holds one connection: the client that finds the instance free.
        const int announcer = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un announcement;
        const socklen_t announcementLength = AnnouncementAddress(key_, index, meta_, announcement);
        if (listen(listener, 0) != 0 || announcer < 0 ||
            bind(announcer, reinterpret_cast<sockaddr*>(&announcement), announcementLength) != 0) {
            const int error = errno;
            close(listener);
            if (announcer >= 0) close(announcer);
            return ErrorFromErrno(error);
        }
        listenFd_ = listener;
        announceFd_ = announcer;
        return ERROR_SUCCESS;
    }
    return first ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY;
}

DWORD ConnectToInstance(const char* key, int& fd, PipeMeta& meta) {
    InstanceEntry entries[kMaxInstanceIndex];
    const size_t count = ListInstances(key, entries, kMaxInstanceIndex);
    if (count == 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    const uint32_t uid = static_cast<uint32_t>(geteuid());
    bool refused = false;
    for (size_t i = 0; i < count; ++i) {
        if (entries[i].meta.uid != uid) {
            refused = true;
            continue;
        }
        const int socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socketFd < 0) {
            return ErrorFromErrno(errno);
        }
        sockaddr_un address;
        const socklen_t length = InstanceAddress(key, entries[i].index, address);
        if (connect(socketFd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            // Busy (its one place taken), connected already, or gone since the search.
            close(socketFd);
            continue;
        }
        uint32_t serverUid = 0;
        if (!PeerUid(socketFd, serverUid) || serverUid != uid) {
            close(socketFd);
            refused = true;
            continue;
        }
        fd = socketFd;
        meta = entries[i].meta;
        return ERROR_SUCCESS;
    }
    return refused ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY;
}

}  // namespace standin
