// The thread-local variables of the DLL, which GCC for Windows emulates through calls of
// __emutls_get_address; the C++ runtime's exception state of each thread is one. libgcc's
// version keeps them through winpthreads, which takes a TLS index and, on each thread, two
// handles and a block that a FreeLibrary never gives back: a host that loads and unloads the
// DLL would run out of TLS indexes. This one replaces it in the DLL, with one TLS index of its
// own, frees a thread's variables when the thread ends, and everything at an unload. The index
// is taken before any other static of the DLL is made; when there is none, the variables are
// shared by all threads until the load, which then fails (CxxRuntimeReady), is undone.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "eskfoundation/base/StaticInit.h"
#include "jni/windows/CxxRuntime.h"

// The control block GCC emits for each thread-local variable, as libgcc declares it.
extern "C" struct __emutls_object {
    uintptr_t size;
    uintptr_t align;
    union {
        uintptr_t offset;
        void* ptr;
    } loc;
    void* templ;
};

namespace {

// A thread's variables: its slot in `values` is the variable's offset, counted from 1.
struct ThreadVariables {
    ThreadVariables* previous;
    ThreadVariables* next;
    uintptr_t count;
    void* values[1];
};

SRWLOCK lock = SRWLOCK_INIT;
// Set by the first static initialiser of the DLL, cleared by the last step of its teardown.
DWORD tlsIndex = TLS_OUT_OF_INDEXES;
// Under the lock: the number of variables met so far, every thread's block, and the block that
// stands in for all threads' while there is no index.
uintptr_t variableCount = 0;
ThreadVariables* threads = nullptr;
ThreadVariables* shared = nullptr;

class Exclusive {
public:
    Exclusive() { AcquireSRWLockExclusive(&lock); }
    ~Exclusive() { ReleaseSRWLockExclusive(&lock); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
};

// A thread-local variable cannot report a failure to the code that reads it: as libgcc's
// version does, the process ends.
[[noreturn]] void OutOfResources() { std::abort(); }

// The variable's own block, aligned, with the start of the allocation stored just before it.
void* NewValue(const __emutls_object* object) {
    const uintptr_t align = object->align > sizeof(void*) ? object->align : sizeof(void*);
    void* allocation = std::malloc(object->size + align + sizeof(void*));
    if (allocation == nullptr) {
        OutOfResources();
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(allocation) + sizeof(void*);
    void* value = reinterpret_cast<void*>((start + align - 1) & ~(align - 1));
    static_cast<void**>(value)[-1] = allocation;
    if (object->templ != nullptr) {
        std::memcpy(value, object->templ, object->size);
    } else {
        std::memset(value, 0, object->size);
    }
    return value;
}

void FreeThread(ThreadVariables* variables) {
    for (uintptr_t i = 0; i < variables->count; ++i) {
        if (variables->values[i] != nullptr) {
            std::free(static_cast<void**>(variables->values[i])[-1]);
        }
    }
    std::free(variables);
}

// With the lock held.
void Unlink(ThreadVariables* variables) {
    if (variables->previous != nullptr) {
        variables->previous->next = variables->next;
    } else {
        threads = variables->next;
    }
    if (variables->next != nullptr) {
        variables->next->previous = variables->previous;
    }
}

ThreadVariables* Grown(ThreadVariables* variables, uintptr_t offset) {
    const uintptr_t count = offset + 8;
    auto* grown = static_cast<ThreadVariables*>(
        std::calloc(1, sizeof(ThreadVariables) + (count - 1) * sizeof(void*)));
    if (grown == nullptr) {
        OutOfResources();
    }
    grown->count = count;
    if (variables != nullptr) {
        std::memcpy(grown->values, variables->values, variables->count * sizeof(void*));
    }
    return grown;
}

// The block of all threads, without an index.
ThreadVariables* SharedBlock(uintptr_t offset) {
    Exclusive exclusive;
    if (shared == nullptr || shared->count < offset) {
        ThreadVariables* grown = Grown(shared, offset);
        std::free(shared);
        shared = grown;
    }
    return shared;
}

// The calling thread's block, grown to hold `offset`.
ThreadVariables* ThreadBlock(uintptr_t offset) {
    if (tlsIndex == TLS_OUT_OF_INDEXES) {
        return SharedBlock(offset);
    }
    auto* variables = static_cast<ThreadVariables*>(TlsGetValue(tlsIndex));
    if (variables != nullptr && variables->count >= offset) {
        return variables;
    }
    ThreadVariables* grown = Grown(variables, offset);
    Exclusive exclusive;
    if (variables != nullptr) {
        Unlink(variables);
        std::free(variables);
    }
    grown->previous = nullptr;
    grown->next = threads;
    if (threads != nullptr) {
        threads->previous = grown;
    }
    threads = grown;
    TlsSetValue(tlsIndex, grown);
    return grown;
}

uintptr_t OffsetOf(__emutls_object* object) {
    uintptr_t offset = __atomic_load_n(&object->loc.offset, __ATOMIC_ACQUIRE);
    if (offset != 0) {
        return offset;
    }
    Exclusive exclusive;
    offset = object->loc.offset;
    if (offset == 0) {
        offset = ++variableCount;
        __atomic_store_n(&object->loc.offset, offset, __ATOMIC_RELEASE);
    }
    return offset;
}

// Frees the ending thread's variables, after the library's own thread-exit work (in .CRT$XLB),
// which may still throw and catch.
VOID NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_DETACH) {
        return;
    }
    const DWORD index = tlsIndex;
    if (index == TLS_OUT_OF_INDEXES) {
        return;
    }
    auto* variables = static_cast<ThreadVariables*>(TlsGetValue(index));
    if (variables == nullptr) {
        return;
    }
    TlsSetValue(index, nullptr);
    {
        Exclusive exclusive;
        Unlink(variables);
    }
    FreeThread(variables);
}

// Made before every other static of the DLL, so that their initialisers find the index and
// its teardown comes after all of theirs, when nothing can throw any more: at an unload it
// frees every thread's variables and the index, and then the C++ runtime's emergency pool,
// which a throw in an earlier destructor may still need when the heap is exhausted. At the end
// of the process the system reclaims them.
struct IndexOwner {
    IndexOwner() { tlsIndex = TlsAlloc(); }
    ~IndexOwner() {
        if (!eskfoundation::base::IsUnloading()) {
            return;
        }
        Exclusive exclusive;
        while (threads != nullptr) {
            ThreadVariables* variables = threads;
            threads = variables->next;
            FreeThread(variables);
        }
        if (shared != nullptr) {
            FreeThread(shared);
            shared = nullptr;
        }
        if (tlsIndex != TLS_OUT_OF_INDEXES) {
            TlsFree(tlsIndex);
            tlsIndex = TLS_OUT_OF_INDEXES;
        }
        eskfoundation::jni::ReleaseCxxRuntime();
    }
    IndexOwner(const IndexOwner&) = delete;
    IndexOwner& operator=(const IndexOwner&) = delete;
};

__attribute__((init_priority(101))) IndexOwner indexOwner;

}  // namespace

bool eskfoundation::jni::CxxRuntimeReady() noexcept { return tlsIndex != TLS_OUT_OF_INDEXES; }

// TlsGetValue clears the thread's last error when it succeeds, and a variable may be reached
// between a failed call and its GetLastError (the exception state is reached by every throw and
// catch): the error is given back as the caller left it, as with the system's own thread-local
// storage.
extern "C" void* __emutls_get_address(__emutls_object* object) {
    const DWORD lastError = GetLastError();
    const uintptr_t offset = OffsetOf(object);
    ThreadVariables* variables = ThreadBlock(offset);
    void*& value = variables->values[offset - 1];
    if (value == nullptr) {
        value = NewValue(object);
    }
    SetLastError(lastError);
    return value;
}

// Called by the static initialisation of code compiled with common thread-local variables: the
// largest size and alignment win, and a template only goes with the size it was made for.
extern "C" void __emutls_register_common(__emutls_object* object, uintptr_t size, uintptr_t align,
                                         void* templ) {
    if (object->size < size) {
        object->size = size;
        object->templ = nullptr;
    }
    if (object->align < align) {
        object->align = align;
    }
    if (templ != nullptr && size == object->size) {
        object->templ = templ;
    }
}

// After the library's callback in .CRT$XLB, before the C runtime's end marker in .CRT$XLZ.
extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK eskEmutlsCallback =
    &OnThreadEvent;
