// The files of the names this process's clients used last, kept across opens.
#include "NameCache.h"

#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "ReadyLog.h"

namespace standin {

namespace {

struct Entry {
    char key[kNameKeyLength + 1] = {};
    uint32_t uid = 0;
    NameCache::Files files;
    // Loans not yet returned; the files are closed only when there are none.
    uint32_t loans = 0;
    // No longer lent: the name's files were removed.
    bool stale = false;
    bool used = false;
    uint64_t lastUse = 0;
};

std::mutex cacheLock;
Entry entries[NameCache::kEntries];
uint64_t uses = 0;

// With cacheLock held.
void LetGoIfUnused(Entry& entry) {
    if (entry.used && entry.stale && entry.loans == 0) {
        NameCache::Release(entry.files);
        entry = Entry{};
    }
}

// Closes what is kept when the stand-in leaves the process with its library, or at exit; files
// lent to an open that another thread is still making at exit stay open for it.
struct CacheCloser {
    CacheCloser() = default;
    ~CacheCloser() {
        std::lock_guard<std::mutex> guard(cacheLock);
        for (Entry& entry : entries) {
            if (entry.used && entry.loans == 0) {
                NameCache::Release(entry.files);
                entry = Entry{};
            }
        }
    }
    CacheCloser(const CacheCloser&) = delete;
    CacheCloser& operator=(const CacheCloser&) = delete;
};

CacheCloser cacheCloser;

}  // namespace

void NameCache::Release(Files& files) {
    if (files.page != nullptr) munmap(files.page, ReadyLog::kFileSize);
    for (int fd : {files.listenFd, files.liveFd, files.nameFd}) {
        if (fd >= 0) close(fd);
    }
    files = Files{};
}

bool NameCache::Borrow(const char* key, uint32_t uid, Files& files, size_t& slot) {
    {
        std::lock_guard<std::mutex> guard(cacheLock);
        for (slot = 0; slot < kEntries; ++slot) {
            const Entry& entry = entries[slot];
            if (entry.used && !entry.stale && entry.uid == uid && strcmp(entry.key, key) == 0) {
                break;
            }
        }
        if (slot == kEntries) {
            return false;
        }
        ++entries[slot].loans;
        entries[slot].lastUse = ++uses;
        files = entries[slot].files;
    }
    // Outside the lock: a lent entry is neither closed nor changed but for its listening file,
    // which the borrower does not need yet.
    struct stat info;
    if (fstat(files.liveFd, &info) == 0 && info.st_nlink > 0) {
        return true;
    }
    // Closed once no borrower has them: the caller keeps no copy.
    files = Files{};
    std::lock_guard<std::mutex> guard(cacheLock);
    entries[slot].stale = true;
    --entries[slot].loans;
    LetGoIfUnused(entries[slot]);
    return false;
}

bool NameCache::Keep(const char* key, uint32_t uid, const Files& files, size_t& slot) {
    std::lock_guard<std::mutex> guard(cacheLock);
    // An empty slot, else the one not lent that was used longest ago.
    size_t chosen = kEntries;
    auto better = [&](const Entry& entry) {
        if (chosen == kEntries) return true;
        const Entry& current = entries[chosen];
        return current.used && (!entry.used || entry.lastUse < current.lastUse);
    };
    for (size_t i = 0; i < kEntries; ++i) {
        const Entry& entry = entries[i];
        if (entry.used && !entry.stale && entry.uid == uid && strcmp(entry.key, key) == 0) {
            return false;
        }
        if ((!entry.used || entry.loans == 0) && better(entry)) {
            chosen = i;
        }
    }
    if (chosen == kEntries) {
        return false;
    }
    Entry& entry = entries[chosen];
    if (entry.used) {
        Release(entry.files);
    }
    entry = Entry{};
    memcpy(entry.key, key, sizeof entry.key);
    entry.uid = uid;
    entry.files = files;
    entry.used = true;
    entry.loans = 1;
    entry.lastUse = ++uses;
    slot = chosen;
    return true;
}

bool NameCache::KeepListening(size_t slot, uint64_t generation, int listenFd) {
    std::lock_guard<std::mutex> guard(cacheLock);
    Entry& entry = entries[slot];
    if (entry.stale || entry.files.listenFd >= 0 || entry.files.generation != generation) {
        return false;
    }
    entry.files.listenFd = listenFd;
    return true;
}

void NameCache::Return(size_t slot) {
    std::lock_guard<std::mutex> guard(cacheLock);
    --entries[slot].loans;
    LetGoIfUnused(entries[slot]);
}

void NameCache::Forget(const char* key) {
    std::lock_guard<std::mutex> guard(cacheLock);
    for (Entry& entry : entries) {
        if (entry.used && strcmp(entry.key, key) == 0) {
            entry.stale = true;
            LetGoIfUnused(entry);
        }
    }
}

}  // namespace standin
