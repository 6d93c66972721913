#include "eskfoundation/io/StdStream.h"

#include <windows.h>

#include <new>

#include "eskfoundation/system/Sys.h"

namespace eskfoundation::io {

namespace {

// A lookup that raises only for the invalid-handle value: null means no such handle.
HANDLE LookUp(int32_t id) { return system::SysGetStdHandle(static_cast<DWORD>(id)); }

}  // namespace

int32_t StdStream::Read(void* buffer, uint64_t count) {
    HANDLE handle = LookUp(id_);
    if (handle == nullptr) {
        return 0;
    }
    return static_cast<int32_t>(
        system::SysReadFile(handle, buffer, static_cast<DWORD>(count), nullptr));
}

int32_t StdStream::Write(const void* buffer, uint64_t count) {
    HANDLE handle = LookUp(id_);
    if (handle == nullptr) {
        return 0;
    }
    // Consoles and pipes have no position; the move fails there and that is fine.
    SetFilePointer(handle, 0, nullptr, FILE_END);
    return static_cast<int32_t>(
        system::SysWriteFile(handle, buffer, static_cast<DWORD>(count), nullptr));
}

void StdStream::Flush() {}

void StdStream::Close() {
    HANDLE handle = LookUp(id_);
    if (handle != nullptr) {
        system::SysCloseHandle(handle);
    }
}

void* StdStream::Handle() const { return LookUp(id_); }

StdStream* StandardError() {
    alignas(StdStream) static unsigned char storage[sizeof(StdStream)];
    static StdStream* const instance =
        new (storage, StaticTag{}) StdStream(static_cast<int32_t>(STD_ERROR_HANDLE));
    return instance;
}

}  // namespace eskfoundation::io
