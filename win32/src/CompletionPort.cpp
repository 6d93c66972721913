// Completion ports and the calls on them.
#include "CompletionPort.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>
#include <new>

#include "Internal.h"
#include "Waitable.h"

namespace standin {

namespace {

// The events one epoll_wait hands to a waiter; more wait for the next round.
constexpr int kEventsPerWait = 64;
// The wake descriptor's epoll data: no handle value is 0.
constexpr uint64_t kWakeData = 0;

// The port whose ready descriptors the current thread is carrying forward inside Wait: what it
// queues there it takes itself right after, so no other waiter needs waking for it.
thread_local const CompletionPort* servicedHere = nullptr;

int WaitTimeout(DWORD milliseconds, uint64_t deadline) {
    const DWORD left = MillisecondsLeft(milliseconds, deadline);
    if (left == INFINITE) {
        return -1;
    }
    return left > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(left);
}

}  // namespace

CompletionPort::CompletionPort()
    : Object(Kind::kPort),
      epollFd_(epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (epollFd_ >= 0 && wakeFd_ >= 0) {
        epoll_event event{};
        // Edge-triggered: each write wakes one waiter, not every thread in the set.
        event.events = EPOLLIN | EPOLLET;
        event.data.u64 = kWakeData;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
            close(wakeFd_);
            const_cast<int&>(wakeFd_) = -1;
        }
    }
}

CompletionPort::~CompletionPort() {
    while (head_ != nullptr) {
        Packet* packet = head_;
        head_ = packet->next;
        delete packet;
    }
    if (epollFd_ >= 0) close(epollFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
}

Packet* CompletionPort::NewPacket(ULONG_PTR key) {
    auto* packet = new (std::nothrow) Packet;
    if (packet != nullptr) {
        Ref();
        packet->port = this;
        packet->key = key;
    }
    return packet;
}

void CompletionPort::Discard(Packet* packet) {
    if (packet != nullptr) {
        packet->port->Unref();
        delete packet;
    }
}

void CompletionPort::Queue(Packet* packet, OVERLAPPED* overlapped, DWORD error, DWORD count) {
    packet->overlapped = overlapped;
    packet->error = error;
    packet->count = count;
    packet->next = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!closed_) {
            if (tail_ != nullptr) {
                tail_->next = packet;
            } else {
                head_ = packet;
            }
            tail_ = packet;
            // A waiter that is not asleep looks at the queue before it sleeps.
            if (sleepers_ > 0 && !wakeSet_ && servicedHere != this) {
                Wake();
            }
            packet = nullptr;
        }
    }
    if (packet != nullptr) {
        Discard(packet);
    }
}

ULONG CompletionPort::TakeLocked(OVERLAPPED_ENTRY* entries, ULONG count) {
    ULONG taken = 0;
    while (taken < count && head_ != nullptr) {
        Packet* packet = head_;
        head_ = packet->next;
        if (head_ == nullptr) {
            tail_ = nullptr;
        }
        entries[taken].lpCompletionKey = packet->key;
        entries[taken].lpOverlapped = packet->overlapped;
        entries[taken].Internal = packet->error;
        entries[taken].dwNumberOfBytesTransferred = packet->count;
        ++taken;
        // Never the last reference: the caller resolved the port's handle, which holds one.
        delete packet;
        Unref();
    }
    if (head_ != nullptr && sleepers_ > 0 && !wakeSet_) {
        // What this waiter leaves goes to one that sleeps.
        Wake();
    }
    return taken;
}

void CompletionPort::Wake() {
    // The counter is never read back: the descriptor is edge-triggered, and each write is a new
    // edge for one waiter. It would take 2^64 writes to fill it.
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    wakeSet_ = true;
}

ULONG CompletionPort::Wait(OVERLAPPED_ENTRY* entries, ULONG count, DWORD milliseconds,
                           DWORD& error) {
    const uint64_t deadline = WaitDeadline(milliseconds);
    bool lastRound = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (closed_) {
                // Every waiter wakes for the close: each passes an edge on to the next.
                if (sleepers_ > 0) {
                    Wake();
                }
                error = ERROR_ABANDONED_WAIT_0;
                return 0;
            }
            if (const ULONG taken = TakeLocked(entries, count)) {
                return taken;
            }
            if (lastRound) {
                error = WAIT_TIMEOUT;
                return 0;
            }
            ++sleepers_;
        }
        const int timeout = WaitTimeout(milliseconds, deadline);
        // The time left has run out: one more look at what is ready, then the timeout.
        lastRound = timeout == 0;
        epoll_event events[kEventsPerWait];
        int ready = 0;
        {
            BlockedScope blocked;
            ready = epoll_wait(epollFd_, events, kEventsPerWait, timeout);
        }
        const int waitError = ready < 0 ? errno : 0;
        bool woken = false;
        for (int i = 0; i < ready; ++i) {
            woken = woken || events[i].data.u64 == kWakeData;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            --sleepers_;
            if (woken) {
                wakeSet_ = false;
            }
            if (waitError != 0 && waitError != EINTR) {
                // The edge this waiter may have taken goes to another, which looks instead.
                if (sleepers_ > 0 && (head_ != nullptr || closed_)) {
                    Wake();
                }
                error = ErrorFromErrno(waitError);
                return 0;
            }
        }
        servicedHere = this;
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.u64 != kWakeData) {
                ServicePortEvent(this, events[i].data.u64);
            }
        }
        servicedHere = nullptr;
    }
}

void CompletionPort::OnHandleClosed() {
    Packet* dropped = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        closed_ = true;
        dropped = head_;
        head_ = tail_ = nullptr;
        Wake();
    }
    // Each packet holds a reference to the port, which the closing handle's own keeps alive
    // until the end of this call.
    while (dropped != nullptr) {
        Packet* packet = dropped;
        dropped = packet->next;
        Discard(packet);
    }
}

CompletionPort* AsPort(Object* object) {
    return object != nullptr && object->GetKind() == Object::Kind::kPort
               ? static_cast<CompletionPort*>(object)
               : nullptr;
}

}  // namespace standin

using standin::CompletionPort;
using standin::HandleRef;

extern "C" {

HANDLE WINAPI CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key, DWORD) {
    CompletionPort* made = nullptr;
    HandleRef existing(existingPort);
    CompletionPort* port = nullptr;
    if (existingPort != nullptr) {
        port = standin::AsPort(existing.Get());
        if (port == nullptr || file == INVALID_HANDLE_VALUE) {
            standin::Fail(existing ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
            return nullptr;
        }
    } else {
        made = new (std::nothrow) CompletionPort;
        if (made == nullptr) {
            standin::Fail(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        if (!made->IsUsable()) {
            const int error = errno;
            made->Unref();
            standin::FailErrno(error);
            return nullptr;
        }
        port = made;
    }
    if (file != INVALID_HANDLE_VALUE) {
        const DWORD error = standin::AssociatePipe(file, port, key);
        if (error != ERROR_SUCCESS) {
            if (made != nullptr) {
                made->Unref();
            }
            standin::Fail(error);
            return nullptr;
        }
    }
    return made != nullptr ? standin::InsertHandle(made) : existingPort;
}

BOOL WINAPI GetQueuedCompletionStatusEx(HANDLE port, LPOVERLAPPED_ENTRY entries, ULONG count,
                                        PULONG removed, DWORD milliseconds, BOOL) {
    if (entries == nullptr || count == 0 || removed == nullptr) {
        return standin::Fail(ERROR_INVALID_PARAMETER);
    }
    *removed = 0;
    HandleRef ref(port);
    CompletionPort* object = standin::AsPort(ref.Get());
    if (object == nullptr) {
        return standin::Fail(ERROR_INVALID_HANDLE);
    }
    DWORD error = 0;
    *removed = object->Wait(entries, count, milliseconds, error);
    return *removed > 0 ? TRUE : standin::Fail(error);
}

BOOL WINAPI GetQueuedCompletionStatus(HANDLE port, LPDWORD transferred, PULONG_PTR key,
                                      LPOVERLAPPED* overlapped, DWORD milliseconds) {
    if (transferred == nullptr || key == nullptr || overlapped == nullptr) {
        return standin::Fail(ERROR_INVALID_PARAMETER);
    }
    *overlapped = nullptr;
    OVERLAPPED_ENTRY entry{};
    ULONG removed = 0;
    if (!GetQueuedCompletionStatusEx(port, &entry, 1, &removed, milliseconds, FALSE)) {
        return FALSE;
    }
    *transferred = entry.dwNumberOfBytesTransferred;
    *key = entry.lpCompletionKey;
    *overlapped = entry.lpOverlapped;
    const DWORD status = static_cast<DWORD>(entry.Internal);
    return status == ERROR_SUCCESS ? TRUE : standin::Fail(status);
}

BOOL WINAPI PostQueuedCompletionStatus(HANDLE port, DWORD transferred, ULONG_PTR key,
                                       LPOVERLAPPED overlapped) {
    HandleRef ref(port);
    CompletionPort* object = standin::AsPort(ref.Get());
    if (object == nullptr) {
        return standin::Fail(ERROR_INVALID_HANDLE);
    }
    standin::Packet* packet = object->NewPacket(key);
    if (packet == nullptr) {
        return standin::Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    object->Queue(packet, overlapped, ERROR_SUCCESS, transferred);
    return TRUE;
}

BOOL WINAPI SetFileCompletionNotificationModes(HANDLE file, UCHAR flags) {
    const DWORD error = standin::SetPipeNotificationModes(file, flags);
    return error == ERROR_SUCCESS ? TRUE : standin::Fail(error);
}

}  // extern "C"
