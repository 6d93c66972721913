// The lock file of one pipe name in the user's pipe directory. Its first bytes record what the
// instances of the name share; each instance holds an open-file-description lock on one byte
// that gives its number (while it lives) and on another that says it takes a client (while
// it listens). The kernel drops both when the holder closes the file or dies, so the locks that
// are held are the instances that exist, whatever a crashed process left behind.
#pragma once

#include <windows.h>

#include "PipeDirectory.h"
#include "PipeNames.h"

namespace standin {

class NameLock {
public:
    // Instance numbers run from 0 below this bound.
    static constexpr uint32_t kIndexSpace = 1u << 24;

    enum class Region { kLive, kListening };

    NameLock() = default;
    ~NameLock();
    NameLock(const NameLock&) = delete;
    NameLock& operator=(const NameLock&) = delete;

    // Opens the lock file of `key`, made when `create`; ERROR_FILE_NOT_FOUND when it does not
    // exist and may not be made.
    DWORD Open(const char* key, bool create);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    // Opens the lock file of `key`, made when missing, and excludes every other creator of an
    // instance of the name, in any process, until UnlockCreation or Close.
    DWORD OpenForCreation(const char* key);
    void UnlockCreation();

    // With no other instance of the name alive, removes the lock file, so that names no longer
    // served leave nothing behind. A creator that waited on the removed file opens it afresh.
    void RemoveIfLast(const char* key);

    // Calls visit(index) for each held byte of `region` in [begin, end), in no particular
    // order, until visit returns true (then true). Locks of this file's own description do not
    // show. False with `error` set when the kernel cannot say.
    template <typename Visit>
    bool ForEachHeld(Region region, uint32_t begin, uint32_t end, Visit&& visit, DWORD& error);

    // Takes the byte `index` of `region`; false with errno EAGAIN when another holds it.
    bool Hold(Region region, uint32_t index);
    void Drop(Region region, uint32_t index);

    // The record of the name, with the next instance number to try.
    DWORD ReadRecord(PipeMeta& meta, uint32_t& next);
    DWORD WriteRecord(const PipeMeta& meta, uint32_t next);
    DWORD WriteNext(uint32_t next);

private:
    DWORD LockCreation();
    static void EntryName(const char* key, char (&entry)[PipeDirectory::kMaxEntryLength]);

    // The held byte of `region` in [begin, end) that the kernel names first, or false.
    bool FindHeld(Region region, uint32_t begin, uint32_t end, uint32_t& index, DWORD& error);

    int fd_ = -1;
};

template <typename Visit>
bool NameLock::ForEachHeld(Region region, uint32_t begin, uint32_t end, Visit&& visit,
                           DWORD& error) {
    error = ERROR_SUCCESS;
    // The kernel reports one conflicting lock of a range, not the lowest: the part before it
    // is searched apart.
    while (begin < end) {
        uint32_t index = 0;
        if (!FindHeld(region, begin, end, index, error)) {
            return false;
        }
        if (visit(index)) {
            return true;
        }
        if (index > begin && ForEachHeld(region, begin, index, visit, error)) {
            return true;
        }
        if (error != ERROR_SUCCESS) {
            return false;
        }
        begin = index + 1;
    }
    return false;
}

}  // namespace standin
