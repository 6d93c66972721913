// The lock files of one pipe name, in the name's own directory K/ of the user's pipe directory.
// K/lock: the name's record (what its instances share), the creators' lock and one
// open-file-description lock per live instance on the byte of its number. K/<G>.listen: one such
// lock per instance that waits for a client, where G is K/lock's inode number, so that every file
// that instances make belongs to one lock file: K/<G>.<n> is the socket of instance n. The kernel
// drops the locks when the holder closes the file or dies, so the locks that are held are the
// instances that exist, whatever a crashed process left behind; and files of another lock file
// (one that something removed under its live instances) are never taken for ours. The listening
// locks have a file of their own so that a client's search passes over listening instances
// only, however many connected ones the name has.
#pragma once

#include <windows.h>

#include "NameCache.h"
#include "PipeDirectory.h"
#include "PipeNames.h"
#include "ReadyLog.h"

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

    // Opens the lock file of `key`, made (with the directories) when missing, and excludes every
    // other creator of an instance of the name, in any process, until UnlockCreation or Close.
    DWORD OpenForCreation(const char* key);
    // With the creators' lock held: the listening file beside the lock file, made when missing.
    DWORD OpenListeningForCreation();
    void UnlockCreation();

    // A client's open of the name's lock file, with the ready log mapped where the file has it,
    // for the effective user `uid`; nothing is made. The files come from what this process's
    // clients kept of the name (NameCache) while its lock file is still linked, and what is
    // opened afresh is kept for the next. ERROR_FILE_NOT_FOUND when it does not exist.
    DWORD OpenForClient(const char* key, uint32_t uid);
    // The listening file beside the lock file that the client opened, opened for reading when
    // the client needs it; ERROR_FILE_NOT_FOUND when it does not exist.
    DWORD OpenListeningForClient();

    // For a client that found no instance free: opens both files afresh, the live file first,
    // and between them waits briefly for the creators (WaitBrieflyForCreators), so that the
    // files are those at the name even when the last instance removed them and a creator made
    // new ones while the client looked. `creatorsOut` says whether creators are kept out until
    // UnlockCreation or Close; false when a creator was still at work after the wait, which
    // ends after 20 ms (more only while the files are removed and made again meanwhile).
    // ERROR_FILE_NOT_FOUND when the live file is gone; the listening file may be missing
    // beside it (IsListeningOpen false).
    DWORD OpenAfterCreators(const char* key, bool& creatorsOut);
    bool IsListeningOpen() const { return listenFd_ >= 0; }

    // Maps the name's ready log, kept until Close: false when the lock file has none.
    bool MapReadyLog();
    ReadyLog& Ready() { return ready_; }
    // Tells clients that instance `index` listens now, where the lock file has a ready log.
    void AnnounceReady(uint32_t index);
    // A creator's mapping of the log (OpenForCreation) given up once it has made its instance.
    void UnmapReadyLog();
    // Some creator of an instance is at work or waiting for its turn.
    bool CreatorWaiting() const;
    // The lock file's inode number: files opened afresh are the same ones when it is unchanged.
    uint64_t Generation() const { return generation_; }
    // The device of the lock file, which with the inode number names it while it is open.
    uint64_t Device() const { return device_; }

    // Makes this closed object hold duplicates of `other`'s descriptors: the same open file
    // descriptions, with their locks. Nothing is held on failure.
    DWORD DuplicateOf(const NameLock& other);

    // Gives up the listening file and with it the listening lock.
    void CloseListening();
    // Closes both files and the name's directory.
    void Close();
    // The live file is open: for an instance, it lives.
    bool IsOpen() const { return liveFd_ >= 0; }

    // True, with the creators' lock taken until Close, when no other instance of the name
    // lives: the caller is the last and may remove the files.
    bool LockIfLast();
    // With LockIfLast true: removes every file of the lock file's instances, both lock files
    // and the name's directory, so that names no longer served leave nothing behind. A creator
    // that waited on the removed files opens them afresh.
    void RemoveFiles();

    // With the creators' lock held and no number held: removes the sockets of the lock file's
    // instances, which are all a dead process's.
    void RemoveStaleSockets();

    // Looks at the next few names of the user's directory (a position shared by all processes,
    // PipeDirectory::NextNames) and removes those that no instance holds and nobody is making,
    // so that names whose every instance crashed do not pile up: each first instance of a name
    // looks at kNamesPerSweep others.
    static constexpr size_t kNamesPerSweep = 2;
    static void ReclaimDeadNames(const char* ownKey);

    // The entry of instance `index`'s socket in the name's directory.
    void InstanceEntry(uint32_t index, char (&entry)[PipeDirectory::kMaxEntryLength]) const;
    // A client's address of instance `index`'s socket: by the checked path of the name's
    // directory where it fits, which the kernel resolves without a detour through /proc; only
    // root and the user can change a directory on that way. Else as PipeDirectory::EntryAddress.
    // `direct` false: always through the descriptor, for a path that no longer leads to the
    // directory (renamed by the user's own processes).
    DWORD ClientAddress(uint32_t index, bool direct, sockaddr_un& address, socklen_t& length) const;
    bool HasClientPath() const { return namePath_[0] != '\0'; }
    // The name's directory, open while the lock files are.
    int DirectoryFd() const { return nameFd_; }
    const char* Key() const { return key_; }

    // Calls visit(index) for each held byte of `region` in [begin, end), in no particular
    // order, until visit returns true (then true). Locks of this object's own descriptions do
    // not show. False with `error` set when the kernel cannot say.
    template <typename Visit>
    bool ForEachHeld(Region region, uint32_t begin, uint32_t end, Visit&& visit, DWORD& error);

    // Takes the byte `index` of `region`; false with errno EAGAIN when another holds it.
    bool Hold(Region region, uint32_t index);
    void Drop(Region region, uint32_t index);

    // The record of the name, with the next instance number to try; in the lock file.
    DWORD ReadRecord(PipeMeta& meta, uint32_t& next);
    // The record without the next number, from the ready log's page when it is mapped.
    DWORD ReadRecordForClient(PipeMeta& meta);
    DWORD WriteRecord(const PipeMeta& meta, uint32_t next);
    DWORD WriteNext(uint32_t next);

private:
    enum class CreatorWait { kOut, kRemoved, kAtWork };
    struct Record;

    static DWORD RecordToMeta(const Record& record, ssize_t got, PipeMeta& meta);

    DWORD OpenLive(const char* key, PipeDirectory::Use use);
    DWORD OpenListeningFile(int flags);
    // Removes the entries of the lock file's instances: the sockets, and with `all` the
    // listening file too.
    void RemoveInstanceFiles(bool all);
    // Marks this creator as waiting for or holding the creators' lock, then takes it.
    DWORD LockCreation();
    // Takes (F_RDLCK) or drops (F_UNLCK) this creator's mark; false with errno on failure.
    bool MarkCreatorWaiting(short type);
    // Waits 20 ms at most, yielding and then sleeping in short steps, until no creator of an
    // instance is at work (the live file must be open): kOut, with creators kept out until
    // UnlockCreation or Close; kRemoved when the live file was removed meanwhile; kAtWork when a
    // creator still is (one that is stopped or not scheduled must not hang every client of the
    // name) or the lock cannot be asked.
    CreatorWait WaitBrieflyForCreators();
    // The live file is no longer the one at the name.
    bool Removed() const;
    int RegionFd(Region region) const { return region == Region::kLive ? liveFd_ : listenFd_; }
    // The name of the lock file's instances' entries: its inode number in hexadecimal.
    void GenerationPrefix(char (&prefix)[24]) const;

    // The held byte of `region` in [begin, end) that the kernel names first, or false.
    bool FindHeld(Region region, uint32_t begin, uint32_t end, uint32_t& index, DWORD& error);

    // Gives up the files that a client borrowed from the cache.
    void ReturnBorrowed();

    char key_[kNameKeyLength + 1] = {};
    // The path of the name's directory for a client's connects; empty when too long.
    char namePath_[NameCache::kPathLength] = {};
    // The files are the cache's (cacheSlot_), the listening one too with listenCached_.
    bool cached_ = false;
    bool listenCached_ = false;
    size_t cacheSlot_ = 0;
    int nameFd_ = -1;
    int liveFd_ = -1;
    int listenFd_ = -1;
    // The lock file's inode number, device and size, read when it was opened.
    uint64_t generation_ = 0;
    uint64_t device_ = 0;
    off_t size_ = 0;
    ReadyLog ready_;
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
