// What the processes of a name tell each other about its listening instances, in the first page
// of the name's lock file, which each maps: a version that every instance moves on once it
// takes clients, the instance that each of the last kSlots versions made ready, and the version
// at which a client last found every listening instance taken. A client that finds that version
// current, or only a few newer ones, tries only the instances those made ready instead of every
// listening one, so a failed open of a busy name costs the same few calls however many instances
// listen.
//
// Every word lies in the first kilobyte, which the name's record shares: the first instance
// writes the record (pwrite, which reports a full disk) before any instance can announce itself,
// so the storage under the words exists before anyone stores through the mapping, and no store
// faults for want of space.
//
// A client that waits for an instance (WaitNamedPipeW) sleeps on the version's low half, a futex
// in the shared mapping and so seen by every process of the name; an instance that announces
// itself wakes the sleepers, with a system call only while a count of them beside it is not 0.
#pragma once

#include <stdint.h>
#include <sys/types.h>

namespace standin {

class ReadyLog {
public:
    // The lock file's size once it holds the page; the name's record lies before the log.
    static constexpr off_t kFileSize = 4096;
    // How many versions back the log names the instance each made ready.
    static constexpr uint32_t kSlots = 64;

    ReadyLog() = default;
    ~ReadyLog() { Unmap(); }
    ReadyLog(const ReadyLog&) = delete;
    ReadyLog& operator=(const ReadyLog&) = delete;

    // Maps the page of the lock file `fd` (open for writing), which is `size` bytes long: false,
    // with nothing mapped, when the file is shorter than the page (made by a creator that never
    // gave it the page, or being made) or the mapping fails. Only a creator under the name's
    // lock makes the file longer, and nothing makes it shorter, so no access falls beyond its end.
    bool Map(int fd, off_t size);
    void Unmap();
    bool IsMapped() const { return page_ != nullptr; }
    // The mapped page, the name's record at its start.
    const void* Page() const { return page_; }
    void* MutablePage() { return page_; }

    uint64_t Version() const;
    uint64_t AllTakenAt() const;

    // Instance `index` takes clients from now on: called after its socket listens, so that a
    // client that reads the new version can reach it.
    void Announce(uint32_t index);
    // A client looked at every instance ready at `version` and found each taken.
    void MarkAllTaken(uint64_t version);

    // Sleeps while the version is still `seen`, for `milliseconds` at most: until an instance
    // announces itself, the time is up, or (like any futex wait) for no reason. Any process of
    // the user may write the words, so the caller looks again afterwards and keeps its own limit.
    void WaitPast(uint64_t seen, uint32_t milliseconds);

    // The instances that versions `from` + 1 to `to` made ready, into `indexes` (`count` of
    // them); false when they are more than kSlots or some slot was overwritten or not written
    // yet, and then the caller must look at every listening instance.
    bool ReadySince(uint64_t from, uint64_t to, uint32_t (&indexes)[kSlots], uint32_t& count) const;

private:
    uint64_t* Word(uint32_t offset) const;

    void* page_ = nullptr;
};

}  // namespace standin
