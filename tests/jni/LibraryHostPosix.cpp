// The library host on Linux: dlopen and dlclose, with thread-specific keys, descriptors, heap
// bytes and threads as the process resources.
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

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

void RunOnThreadThatEnds(const std::function<void()>& job) { std::thread(job).join(); }

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

uint64_t CurrentThreadId() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

bool CanTellBlockedThreads() { return true; }

bool WaitUntilBlockedInWait(uint64_t thread) {
    const std::string task = "/proc/self/task/" + std::to_string(thread);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        // The state follows the name in parentheses; a thread preempted inside a system call
        // that does not wait shows R, not S.
        std::ifstream stat(task + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t nameEnd = line.rfind(')');
        const bool sleeping =
            nameEnd != std::string::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] == 'S';
        long call = -1;
        std::ifstream(task + "/syscall") >> call;
        if (sleeping && (call == SYS_recvfrom || call == SYS_poll || call == SYS_ppoll)) {
            return true;
        }
        std::this_thread::yield();
    }
    return false;
}

InterruptHandler CallInterruptHandler(const void* libraryExport) {
    struct sigaction current {};
    if (sigaction(SIGRTMAX - 5, nullptr, &current) != 0) {
        return InterruptHandler::kElsewhere;
    }
    const void* handler = (current.sa_flags & SA_SIGINFO) != 0
                              ? reinterpret_cast<const void*>(current.sa_sigaction)
                              : reinterpret_cast<const void*>(current.sa_handler);
    if (current.sa_handler == SIG_DFL && (current.sa_flags & SA_SIGINFO) == 0) {
        return InterruptHandler::kDefault;
    }
    Dl_info inHandler{};
    Dl_info inLibrary{};
    if (libraryExport != nullptr && dladdr(handler, &inHandler) != 0 &&
        dladdr(libraryExport, &inLibrary) != 0 && inHandler.dli_fbase == inLibrary.dli_fbase) {
        return InterruptHandler::kInLibrary;
    }
    return InterruptHandler::kElsewhere;
}

}  // namespace esktest
