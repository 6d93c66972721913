// The library host on Linux: dlopen and dlclose, with thread-specific keys, descriptors, heap
// bytes and threads as the process resources.
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include "LibraryHost.h"

// Under a sanitizer malloc is the sanitizer's, which mallinfo2 does not see.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
// AddressSanitizer's runtime keeps records of every instrumented image that is loaded, in the
// heap it counts, and keeps them after the unload: some 60 bytes a cycle for an image with one
// global, some 250 for this library.
extern "C" void __asan_init() __attribute__((weak));

namespace esktest {

namespace {

class PosixLibrary final : public LoadedLibrary {
public:
    explicit PosixLibrary(void* image) : image_(image) {}
    ~PosixLibrary() override { dlclose(image_); }

    void* Symbol(const char* name) override { return dlsym(image_, name); }

private:
    void* image_;
};

// The entries of a /proc/self directory, "." and ".." and the reader's own descriptor left out.
int64_t EntriesOf(const char* path, int64_t ownEntries) {
    DIR* directory = opendir(path);
    if (directory == nullptr) {
        return -1;
    }
    int64_t entries = 0;
    while (readdir(directory) != nullptr) {
        ++entries;
    }
    closedir(directory);
    return entries - 2 - ownEntries;
}

int64_t Descriptors() { return EntriesOf("/proc/self/fd", 1); }

int64_t Threads() { return EntriesOf("/proc/self/task", 0); }

int64_t KeysInUse() {
    SlotExhaustion all;
    return PTHREAD_KEYS_MAX - static_cast<int64_t>(all.Taken());
}

int64_t HeapBytes() {
    if (&__sanitizer_get_current_allocated_bytes != nullptr) {
        return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
    }
    return static_cast<int64_t>(mallinfo2().uordblks);
}

}  // namespace

std::unique_ptr<LoadedLibrary> LoadedLibrary::Load(std::string& error) {
    void* image = dlopen(ESK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (image == nullptr) {
        error = dlerror();
        return nullptr;
    }
    return std::make_unique<PosixLibrary>(image);
}

bool LibraryInProcess() {
    void* image = dlopen(ESK_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (image == nullptr) {
        return false;
    }
    dlclose(image);
    return true;
}

std::vector<ResourceMeasure> ResourceMeasures() {
    std::vector<ResourceMeasure> measures = {
        {"thread-specific keys", &KeysInUse, 0},
        {"descriptors", &Descriptors, 0},
        {"threads", &Threads, 0},
    };
    if (&__asan_init != nullptr) {
        std::printf(
            "AddressSanitizer keeps records of each instrumented image loaded in the heap it "
            "counts: heap bytes not measured (LeakSanitizer checks the heap at exit).\n");
    } else {
        // A block of the library's left behind on each cycle would add up to far more.
        measures.push_back({"heap bytes", &HeapBytes, 16 * 1024});
    }
    return measures;
}

SlotExhaustion::SlotExhaustion() {
    for (;;) {
        pthread_key_t key;
        if (pthread_key_create(&key, nullptr) != 0) {
            break;
        }
        slots_.push_back(key);
    }
}

SlotExhaustion::~SlotExhaustion() {
    for (uint64_t key : slots_) {
        pthread_key_delete(static_cast<pthread_key_t>(key));
    }
}

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

}  // namespace esktest
