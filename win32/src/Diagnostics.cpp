// Back-trace capture along the frame-pointer chain, the process pseudo-handle and a symbol
// lookup from the dynamic symbol table.
#include <cxxabi.h>
#include <dbghelp.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "Internal.h"

namespace {

// The bounds of the calling thread's stack, so that a frame pointer that leaves it (the end of
// the chain, or code built without frame pointers) stops the walk instead of faulting.
// Found once per thread: for the main thread the lookup reads the process's memory map.
bool StackBounds(uintptr_t& low, uintptr_t& high) {
    thread_local uintptr_t cachedLow = 0;
    thread_local uintptr_t cachedHigh = 0;
    if (cachedHigh != 0) {
        low = cachedLow;
        high = cachedHigh;
        return true;
    }
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return false;
    }
    void* base = nullptr;
    size_t size = 0;
    const bool known = pthread_attr_getstack(&attributes, &base, &size) == 0;
    pthread_attr_destroy(&attributes);
    if (!known) {
        return false;
    }
    low = cachedLow = reinterpret_cast<uintptr_t>(base);
    high = cachedHigh = low + size;
    return true;
}

}  // namespace

extern "C" {

// Not inlined, so that its own frame is the first link of the chain and the next return
// address is the one into its caller.
__attribute__((noinline)) WORD NTAPI RtlCaptureStackBackTrace(DWORD framesToSkip,
                                                              DWORD framesToCapture, PVOID* frames,
                                                              PDWORD hash) {
    if (hash != nullptr) {
        *hash = 0;
    }
    if (frames == nullptr || framesToCapture == 0) {
        return 0;
    }
    uintptr_t low = 0;
    uintptr_t high = 0;
    if (!StackBounds(low, high)) {
        return 0;
    }
    // Each frame holds the caller's frame pointer at [fp] and the return address at [fp + 8].
    const uintptr_t* frame = static_cast<const uintptr_t*>(__builtin_frame_address(0));
    DWORD skipped = 0;
    WORD count = 0;
    while (count < framesToCapture && count < 0xFFFF) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(frame);
        if (address < low || address + 2 * sizeof(uintptr_t) > high ||
            address % sizeof(uintptr_t) != 0) {
            break;
        }
        const uintptr_t returnAddress = frame[1];
        if (returnAddress == 0) {
            break;
        }
        if (skipped < framesToSkip) {
            ++skipped;
        } else {
            frames[count++] = reinterpret_cast<PVOID>(returnAddress);
        }
        const uintptr_t* next = reinterpret_cast<const uintptr_t*>(frame[0]);
        // The chain runs toward the stack's base; anything else is not a frame of ours.
        if (next <= frame) {
            break;
        }
        frame = next;
    }
    return count;
}

HANDLE WINAPI GetCurrentProcess(void) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

BOOL StandinSymbolize(void* address, char* name, size_t nameSize, DWORD64* displacement) {
    Dl_info info;
    if (address == nullptr || name == nullptr || nameSize == 0) {
        return standin::Fail(ERROR_INVALID_PARAMETER);
    }
    if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) {
        return standin::Fail(ERROR_MOD_NOT_FOUND);
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    const char* text = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    const size_t length = strlen(text);
    const size_t copied = length < nameSize - 1 ? length : nameSize - 1;
    memcpy(name, text, copied);
    name[copied] = '\0';
    free(demangled);
    if (displacement != nullptr) {
        *displacement =
            reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_saddr);
    }
    return TRUE;
}

BOOL WINAPI SymFromAddr(HANDLE, DWORD64 address, PDWORD64 displacement, PSYMBOL_INFO symbol) {
    static_assert(sizeof(SYMBOL_INFO) == 88 && offsetof(SYMBOL_INFO, Name) == 84);
    if (symbol == nullptr || symbol->MaxNameLen == 0) {
        return standin::Fail(ERROR_INVALID_PARAMETER);
    }
    DWORD64 offset = 0;
    void* pointer = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    if (!StandinSymbolize(pointer, symbol->Name, symbol->MaxNameLen, &offset)) {
        return FALSE;
    }
    symbol->NameLen = static_cast<ULONG>(strlen(symbol->Name));
    symbol->Address = address - offset;
    Dl_info info;
    symbol->ModBase = dladdr(pointer, &info) != 0 ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0;
    if (displacement != nullptr) {
        *displacement = offset;
    }
    return TRUE;
}

BOOL WINAPI SymGetLineFromAddr64(HANDLE, DWORD64, PDWORD, PIMAGEHLP_LINE64) {
    static_assert(sizeof(IMAGEHLP_LINE64) == 40);
    return standin::Fail(ERROR_NOT_SUPPORTED);
}

}  // extern "C"
