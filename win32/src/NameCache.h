// What this process's clients opened of the names they used last: the name's directory, its lock
// file with the ready log's page mapped, the listening file once a client needed it, and the
// path of the name's directory for connects. A client's next open of such a name then opens and
// maps nothing and makes one call (fstat) to see that the lock file is still linked, which it is
// for as long as the name has an instance: only the last instance, or the removal of the whole
// user's directory, unlinks it, and a name made again has a lock file of its own. Held lock files
// also keep their inode numbers from being reused, so the sockets a held generation names are
// never another generation's.
//
// No lock is ever taken on these descriptions: a client asks the kernel about the instances'
// locks through them, and a lock of its own description would not show to it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "PipeNames.h"

namespace standin {

class NameCache {
public:
    // How many names are kept at most; the one used longest ago goes for a new one.
    static constexpr size_t kEntries = 8;
    // Room for the path of a name's directory that fits a socket address with an entry.
    static constexpr size_t kPathLength = 108;

    // The files of one name, as a client holds them.
    struct Files {
        int nameFd = -1;
        int liveFd = -1;
        int listenFd = -1;
        void* page = nullptr;
        uint64_t generation = 0;
        off_t size = 0;
        // Empty when the path is too long for a socket address.
        char path[kPathLength] = {};
    };

    // The kept files of `key` for the effective user `uid`, lent until Return, when the lock file
    // is still linked; false when none are kept or they are stale (which are then let go).
    static bool Borrow(const char* key, uint32_t uid, Files& files, size_t& slot);
    // Gives `files`, just opened by the caller, to the cache and lends them straight back: false
    // when the cache keeps another of that name or has no room, and then the caller keeps them.
    static bool Keep(const char* key, uint32_t uid, const Files& files, size_t& slot);
    // Offers the listening file that a borrower opened: true when the entry took it (the borrower
    // then no longer closes it).
    static bool KeepListening(size_t slot, uint64_t generation, int listenFd);
    // Ends a loan.
    static void Return(size_t slot);
    // This process removed the files of `key`: what is kept of it goes once no borrower has it.
    static void Forget(const char* key);
    // Closes and unmaps `files`.
    static void Release(Files& files);
};

}  // namespace standin
