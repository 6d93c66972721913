// What the processes of a name tell each other about its listening instances, in the first page
// of the name's lock file, which each maps: a version that every instance moves on once it
// takes clients, the instance that each of the last kSlots versions made ready, and the version
// at which a client last found every listening instance taken. A client that finds that version
// current, or only a few newer ones, tries only the instances those made ready instead of every
// listening one, so a failed open of a busy name costs the same few calls however many instances
// listen. A client that takes the instance a slot names, or finds it taken, says so in the slot,
// and the mark moves on over slots whose instances are all known taken, so that a name whose
// instances are taken as fast as they are made keeps its mark near the version.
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
    // Gives up the page, which stays mapped: unmapped only if it was mapped here and not lent
    // or disowned.
    void Unmap();
    // Uses `page`, mapped and owned by another, until Unmap or Map.
    void Lend(void* page);
    // The mapped page is owned by another from now on and stays mapped after Unmap.
    void Disown() { lent_ = page_ != nullptr; }
    bool IsMapped() const { return page_ != nullptr; }
    // The mapped page, the name's record at its start.
    const void* Page() const { return page_; }
    void* MutablePage() { return page_; }

    uint64_t Version() const;
    uint64_t AllTakenAt() const;

    // Instance `index` takes clients from now on: called after its socket listens, so that a
    // client that reads the new version can reach it.
    void Announce(uint32_t index);
    // A client looked at every instance ready at `version` and found each taken. The mark never
    // goes back, except from beyond the version, where no client of the name put it.
    void MarkAllTaken(uint64_t version);

    // The instance that version `version` made ready has been taken by a client or found taken;
    // nothing when the slot holds another version by now.
    void MarkSlotTaken(uint64_t version);
    // The instance numbered `index` was taken by a client or found taken after the version
    // was `to`: so was every instance of that number that versions up to `to` made ready, since
    // each listened before the one found, or is the one found.
    void MarkIndexTaken(uint32_t index, uint64_t to);
    // Moves the mark on over the versions after it, up to `to`, whose slots say their instance
    // was taken, and returns the mark as it stands then.
    uint64_t AdvanceMark(uint64_t to);

    // Sleeps while the version is still `seen`, for `milliseconds` at most: until an instance
    // announces itself, the time is up, or (like any futex wait) for no reason. Any process of
    // the user may write the words, so the caller looks again afterwards and keeps its own limit.
    void WaitPast(uint64_t seen, uint32_t milliseconds);

    struct Ready {
        uint64_t version;
        uint32_t index;
    };
    // The instances that versions `from` + 1 to `to` made ready and that no client has taken or
    // found taken, oldest first, into `ready` (`count` of them); false when the versions are
    // more than kSlots or some slot was overwritten or not written yet, and then the caller must
    // look at every listening instance.
    bool ReadySince(uint64_t from, uint64_t to, Ready (&ready)[kSlots], uint32_t& count) const;

private:
    uint64_t* Word(uint32_t offset) const;
    uint64_t* Slot(uint64_t version) const;

    void* page_ = nullptr;
    bool lent_ = false;
};

}  // namespace standin
