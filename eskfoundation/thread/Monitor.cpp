#include "eskfoundation/thread/Monitor.h"

#include <windows.h>

#include <cstdlib>
#include <exception>
#include <memory>

#include "eskfoundation/base/Exceptions.h"
#include "eskfoundation/system/Sys.h"
#include "eskfoundation/thread/SpinLock.h"
#include "eskfoundation/util/ReportFatal.h"

namespace eskfoundation::thread {

namespace {

const char kEnterLabel[] = "eskfoundation::thread::IEskMonitor::Enter";

// Records made in advance at the first Enter, so that the first uses allocate nothing.
constexpr int kInitialRecords = 5;

struct MonitorRecord : IEskMonitor {
    MonitorRecord* next = nullptr;
    // Null while the record is free.
    const void* key = nullptr;
    // Threads that hold the monitor or wait for it, every nested entry of the holder included.
    int32_t users = 0;
    CRITICAL_SECTION lock;
    // The two events are created and closed with the record; nothing waits on them.
    HANDLE autoEvent = INVALID_HANDLE_VALUE;
    HANDLE manualEvent = INVALID_HANDLE_VALUE;
    // Entries of the current holder; changed only by the thread that holds the lock.
    int32_t depth = 0;
};

// Guards the list, every record's key and every record's users count.
SpinLock poolLock;
MonitorRecord* poolHead = nullptr;

// Raises std::bad_alloc or the system error of CreateEvent; nothing is left behind then.
MonitorRecord* NewRecord() {
    auto record = std::make_unique<MonitorRecord>();
    record->autoEvent = system::SysCreateEvent(FALSE, FALSE, nullptr, nullptr);
    try {
        record->manualEvent = system::SysCreateEvent(TRUE, FALSE, nullptr, nullptr);
    } catch (...) {
        CloseHandle(record->autoEvent);
        throw;
    }
    record->depth = 0;
    InitializeCriticalSection(&record->lock);
    return record.release();
}

void PushRecord(MonitorRecord* record) {
    record->next = poolHead;
    poolHead = record;
}

// Runs at process exit. A record still in use stays allocated, since its holder may yet leave
// it; it is only dropped from the list.
void CleanUpPool() {
    SpinLock::Scope scope(poolLock);
    while (poolHead != nullptr) {
        MonitorRecord* record = poolHead;
        poolHead = record->next;
        if (record->key == nullptr) {
            DeleteCriticalSection(&record->lock);
            if (record->manualEvent != INVALID_HANDLE_VALUE) {
                CloseHandle(record->manualEvent);
                record->manualEvent = INVALID_HANDLE_VALUE;
            }
            if (record->autoEvent != INVALID_HANDLE_VALUE) {
                CloseHandle(record->autoEvent);
                record->autoEvent = INVALID_HANDLE_VALUE;
            }
            delete record;
        }
    }
}

// Called with the pool lock held; does something only while the list is empty.
void SetUpPool() {
    if (poolHead != nullptr) {
        return;
    }
    for (int i = 0; i < kInitialRecords; ++i) {
        PushRecord(NewRecord());
    }
    std::atexit(CleanUpPool);
}

// The record serving `object`, with its users count raised, so that it cannot be handed to
// another address before the caller has left it.
MonitorRecord* FindRecord(const void* object) {
    SpinLock::Scope scope(poolLock);
    SetUpPool();
    MonitorRecord* freeRecord = nullptr;
    MonitorRecord* found = nullptr;
    for (MonitorRecord* record = poolHead; record != nullptr; record = record->next) {
        if (record->key == object) {
            found = record;
            break;
        }
        if (freeRecord == nullptr && record->key == nullptr) {
            freeRecord = record;
        }
    }
    if (found == nullptr) {
        found = freeRecord;
        if (found == nullptr) {
            found = NewRecord();
            PushRecord(found);
        }
    }
    found->key = object;
    found->users += 1;
    return found;
}

}  // namespace

IEskMonitor* IEskMonitor::Enter(const void* object) {
    if (object == nullptr) {
        return nullptr;
    }
    try {
        MonitorRecord* record = FindRecord(object);
        // The pool lock is already released here: blocking on a record lock never holds it.
        EnterCriticalSection(&record->lock);
        record->depth += 1;
        return record;
    } catch (const base::IEskException& exception) {
        util::ReportFatal(kEnterLabel, exception);
    } catch (const std::exception& exception) {
        util::ReportFatal(kEnterLabel, exception);
    } catch (...) {
        util::ReportFatal(kEnterLabel);
    }
}

void IEskMonitor::Exit(IEskMonitor* monitor) {
    MonitorRecord* record = static_cast<MonitorRecord*>(monitor);
    {
        SpinLock::Scope scope(poolLock);
        record->users -= 1;
        if (record->users == 0) {
            record->key = nullptr;
        }
    }
    // A record freed above may already serve another address; its new user simply waits in
    // EnterCriticalSection until the lock below is left.
    record->depth -= 1;
    LeaveCriticalSection(&record->lock);
}

int32_t IEskMonitor::PoolSize() {
    SpinLock::Scope scope(poolLock);
    int32_t size = 0;
    for (MonitorRecord* record = poolHead; record != nullptr; record = record->next) {
        ++size;
    }
    return size;
}

}  // namespace eskfoundation::thread
