// The handle table: every Win32 handle of the stand-in names a counted Object through a slot
// with a generation, so that closed, stale and made-up values are refused and a value is not
// reused while a call on it may still be running.
#pragma once

#include <windows.h>

#include <atomic>

namespace standin {

class Object {
public:
    enum class Kind { kEvent, kPipe, kFile, kPort };

    explicit Object(Kind kind) : kind_(kind) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    Kind GetKind() const { return kind_; }
    void Ref() { references_.fetch_add(1, std::memory_order_relaxed); }
    void Unref() {
        if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }
    // Called once, by the thread that closes the object's handle, before the handle stops
    // resolving; ends whatever is pending on the object.
    virtual void OnHandleClosed() {}

private:
    Kind kind_;
    std::atomic<long> references_{1};
};

// Takes over the caller's reference to `object`; returns the new handle, or null with
// ERROR_TOO_MANY_OPEN_FILES when the table is full (the reference is then dropped).
HANDLE InsertHandle(Object* object);

// A counted lookup for the duration of one call.
class HandleRef {
public:
    explicit HandleRef(HANDLE handle);
    ~HandleRef();
    HandleRef(const HandleRef&) = delete;
    HandleRef& operator=(const HandleRef&) = delete;

    Object* Get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    unsigned slot_ = 0;
    Object* object_ = nullptr;
};

// Closes the handle: FALSE with ERROR_INVALID_HANDLE when it does not resolve. The object
// lives on while calls on it are still running or something else holds a reference.
BOOL CloseTableHandle(HANDLE handle);

}  // namespace standin
