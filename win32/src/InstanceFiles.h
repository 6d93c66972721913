// The open descriptions of one lock file's files (the name's directory, K/lock and K/<G>.listen)
// that every instance of this process made beside that lock file shares, so that a server
// instance holds no descriptor of its own for them: each takes and drops its bytes on the shared
// descriptions, and the last one of the process closes them. Byte locks of one description are
// kept apart by range only, and F_OFD_GETLK does not show a description's own locks: whoever
// asks which instances exist asks through descriptions of its own (a creator's fresh ones), and
// through these only when its instance is the process's one user of them.
#pragma once

#include <windows.h>

#include "NameLock.h"

namespace standin {

class InstanceFiles {
public:
    InstanceFiles(const InstanceFiles&) = delete;
    InstanceFiles& operator=(const InstanceFiles&) = delete;

    // With the creators' lock held through `creator`, whose lock file is the one now at the
    // name: the shared files of that lock file with one user more, or null when this process
    // has none. Users join only under the creators' lock, so none can appear meanwhile.
    static InstanceFiles* Find(const NameLock& creator);
    // With the creators' lock held and Find null: the shared files of the creator's lock file,
    // made from duplicates of the creator's descriptions (its listening file open), with the
    // creator as their one user; the creators' lock is then held on them too, until the creator
    // gives it up. Null with the error.
    static InstanceFiles* Make(const NameLock& creator, DWORD& error);

    NameLock& Lock() { return lock_; }

    // Counts a number that a user has taken on these files.
    void CountNumber();
    // Some user holds its number: the name has a live instance.
    bool HoldsNumbers() const;

    // For the instance `index` that leaves: true, with the creators' lock held on these files,
    // when no other instance of the name lives, in this process or another; the caller may then
    // remove the name's files before it leaves.
    bool LockIfLast();

    // The bytes that one user holds on the files: its number's, its listening byte and its byte
    // beyond the numbers, each of instance `index` and only where it is held.
    struct Held {
        uint32_t index = 0;
        bool number = false;
        bool listening = false;
        bool beyond = false;
    };

    // One user fewer, after that user's bytes are dropped; the last user closes the
    // descriptions, which drops every lock on them at once. The object is gone then. A byte
    // that the user does not hold is never dropped: on these descriptions it may be another
    // user's.
    void Leave(const Held& held);

private:
    InstanceFiles() = default;

    uint32_t Users() const;

    NameLock lock_;
    // Guarded by the process's lock of the list of shared files.
    uint32_t users_ = 1;
    uint32_t numbers_ = 0;
    InstanceFiles* next_ = nullptr;
};

}  // namespace standin
