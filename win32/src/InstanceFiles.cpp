// The per-process list of the lock files that this process's instances hold their bytes on.
#include "InstanceFiles.h"

#include <string.h>

#include <mutex>
#include <new>

namespace standin {

namespace {

// Few: one entry per lock file that instances of this process live beside.
std::mutex filesLock;
InstanceFiles* filesList = nullptr;

}  // namespace

InstanceFiles* InstanceFiles::Find(const NameLock& creator) {
    std::lock_guard<std::mutex> guard(filesLock);
    // A lock file open here keeps its inode, so device and inode name one file while the entry
    // lives; the creator, holding the creators' lock, has checked that its file is at the name.
    for (InstanceFiles* files = filesList; files != nullptr; files = files->next_) {
        if (files->lock_.Generation() == creator.Generation() &&
            files->lock_.Device() == creator.Device() &&
            strcmp(files->lock_.Key(), creator.Key()) == 0) {
            ++files->users_;
            return files;
        }
    }
    return nullptr;
}

InstanceFiles* InstanceFiles::Make(const NameLock& creator, DWORD& error) {
    auto* files = new (std::nothrow) InstanceFiles;
    if (files == nullptr) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    error = files->lock_.DuplicateOf(creator);
    if (error != ERROR_SUCCESS) {
        delete files;
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(filesLock);
    files->next_ = filesList;
    filesList = files;
    return files;
}

void InstanceFiles::CountNumber() {
    std::lock_guard<std::mutex> guard(filesLock);
    ++numbers_;
}

bool InstanceFiles::HoldsNumbers() const {
    std::lock_guard<std::mutex> guard(filesLock);
    return numbers_ > 0;
}

uint32_t InstanceFiles::Users() const {
    std::lock_guard<std::mutex> guard(filesLock);
    return users_;
}

bool InstanceFiles::LockIfLast() {
    // The other users' bytes lie on these very descriptions, where the kernel does not show
    // them: they are counted here. Users join only under the creators' lock, so once it is
    // held the count cannot grow.
    if (Users() > 1 || !lock_.LockIfLast()) {
        return false;
    }
    if (Users() > 1) {
        lock_.UnlockCreation();
        return false;
    }
    return true;
}

void InstanceFiles::Leave(const Held& held) {
    std::unique_lock<std::mutex> guard(filesLock);
    if (users_ > 1) {
        // Dropped under the list's lock, so that no other user closes the descriptions meanwhile.
        if (held.listening) {
            lock_.Drop(NameLock::Region::kListening, held.index);
        }
        if (held.beyond) {
            lock_.Drop(NameLock::Region::kLive, NameLock::kIndexSpace + held.index);
        }
        if (held.number) {
            lock_.Drop(NameLock::Region::kLive, held.index);
            --numbers_;
        }
        --users_;
        return;
    }
    InstanceFiles** link = &filesList;
    while (*link != this) {
        link = &(*link)->next_;
    }
    *link = next_;
    guard.unlock();
    delete this;
}

}  // namespace standin
