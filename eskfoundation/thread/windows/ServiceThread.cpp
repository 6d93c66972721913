// The library's threads on Windows: CreateThread, and a wait for the thread's handle.
#include "eskfoundation/thread/ServiceThread.h"

#include <windows.h>

#include <new>

namespace eskfoundation::thread {

namespace {

struct Entry {
    void (*run)(void*);
    void* argument;
};

DWORD WINAPI ThreadMain(LPVOID parameter) {
    const Entry entry = *static_cast<Entry*>(parameter);
    delete static_cast<Entry*>(parameter);
    entry.run(entry.argument);
    return 0;
}

}  // namespace

bool ServiceThread::Start(void (*run)(void*), void* argument) noexcept {
    auto* entry = new (std::nothrow) Entry{run, argument};
    if (entry == nullptr) {
        return false;
    }
    HANDLE thread = CreateThread(nullptr, 0, &ThreadMain, entry, 0, nullptr);
    if (thread == nullptr) {
        delete entry;
        return false;
    }
    thread_ = thread;
    return true;
}

void ServiceThread::Join() noexcept {
    if (thread_ != nullptr) {
        WaitForSingleObject(static_cast<HANDLE>(thread_), INFINITE);
        CloseHandle(static_cast<HANDLE>(thread_));
        thread_ = nullptr;
    }
}

}  // namespace eskfoundation::thread
