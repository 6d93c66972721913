// I/O completion ports over epoll. A port queues one packet per completed operation of the
// handles tied to it; it has no thread of its own: a thread that waits on it carries the
// pending operations of those handles forward, each handle's descriptor registered in the
// port's epoll set (one-shot) while an operation of the port waits on it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>

#include "Handles.h"

namespace standin {

class CompletionPort;

// One completion as the port hands it out. Made when the operation starts, so that completing
// it allocates nothing and cannot fail; it holds a reference to its port.
struct Packet {
    Packet* next = nullptr;
    CompletionPort* port = nullptr;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    DWORD count = 0;
    DWORD error = 0;
};

class CompletionPort : public Object {
public:
    CompletionPort();
    ~CompletionPort() override;

    bool IsUsable() const { return epollFd_ >= 0 && wakeFd_ >= 0; }
    int EpollFd() const { return epollFd_; }

    // A packet for this port with `key`, holding a reference to it; null without memory.
    Packet* NewPacket(ULONG_PTR key);
    // Queues `packet` (made by NewPacket) with its outcome; a port whose handle is closed
    // drops it.
    void Queue(Packet* packet, OVERLAPPED* overlapped, DWORD error, DWORD count);
    // Frees a packet that will not be queued.
    static void Discard(Packet* packet);

    // Takes up to `count` packets into `entries`, waiting up to `milliseconds` and carrying
    // the port's operations forward meanwhile: the number taken, or 0 with the error
    // (WAIT_TIMEOUT, ERROR_ABANDONED_WAIT_0 when the handle was closed).
    ULONG Wait(OVERLAPPED_ENTRY* entries, ULONG count, DWORD milliseconds, DWORD& error);

    void OnHandleClosed() override;

private:
    // With lock_ held: takes up to `count` packets.
    ULONG TakeLocked(OVERLAPPED_ENTRY* entries, ULONG count);
    // With lock_ held: wakes one waiter.
    void Wake();

    std::mutex lock_;
    Packet* head_ = nullptr;
    Packet* tail_ = nullptr;
    bool closed_ = false;
    // Waiters inside epoll_wait (or on their way in or out), which found the queue empty.
    int sleepers_ = 0;
    // The wake descriptor is in the epoll set, edge-triggered, so that a write wakes one waiter
    // rather than all. It is written when packets come and a waiter sleeps (unless the thread
    // that queues them takes them itself, inside Wait), by a waiter that leaves packets behind
    // while another sleeps, and by each waiter that finds the port closed. Set from a write
    // until a waiter has come back from epoll_wait with it, so one edge at most is on its way.
    bool wakeSet_ = false;
    const int epollFd_;
    const int wakeFd_;
};

CompletionPort* AsPort(Object* object);

// The epoll data of a handle's registrations: the handle value itself, which the handle table
// resolves only while it is open, with the low bit set for a server's listening descriptor.
constexpr uint64_t kListeningTag = 1;

// Pipes.cpp: ties the pipe of `file` to `port`; sets FILE_SKIP_COMPLETION_PORT_ON_SUCCESS; carries
// the operations of the handle named by `data` (an epoll event of `port`) forward.
DWORD AssociatePipe(HANDLE file, CompletionPort* port, ULONG_PTR key);
DWORD SetPipeNotificationModes(HANDLE file, UCHAR flags);
void ServicePortEvent(CompletionPort* port, uint64_t data);

}  // namespace standin
