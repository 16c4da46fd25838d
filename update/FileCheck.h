#pragma once

// Whether a file on the card is current for its record of the server's list, and the look-ahead
// that examines the next files of the list on other threads while the run shows the current one.

#include "update/protocol/FileDigest.h"
#include "update/protocol/UpdateRecord.h"
#include "update/protocol/VersionFile.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvane {

// What examining one file found: its size (-1 when it cannot be examined) and, only when the
// decision needs it, its digest (none when the digest could not be taken).
using FileObservation = SizeAndDigest;

// Whether deciding on `record` needs the file's digest, given the file's size. The conditions are
// those of IsFileCurrent, in its order, up to the digest.
bool NeedsDigest(const UpdateRecord& record, std::int64_t size, const VersionIndex& versionFile);

// Takes the size of the file at `path` and, when NeedsDigest says so, its digest. `stop`, when
// given and set, cuts a digest short (it then counts as not taken).
FileObservation ObserveFile(const UpdateRecord& record, const std::filesystem::path& path,
                            const VersionIndex& versionFile,
                            const std::atomic<bool>* stop = nullptr);

// The decision from what ObserveFile saw of this same record's file. A current history-checked
// record takes the file's digest.
bool JudgeCurrent(UpdateRecord& record, const FileObservation& seen,
                  const VersionIndex& versionFile);

// Whether the file at `path` is current for `record`, judged by its own digest or, for a
// history-checked record, by ver.dat's copy; a current history-checked record takes the local
// file's digest.
bool IsFileCurrent(UpdateRecord& record, const std::filesystem::path& path,
                   const VersionIndex& versionFile);

// Examines the files of a list ahead of the loop that decides on them, on background threads, a
// bounded number of records ahead. The loop takes the observations in list order; an
// observation begun before the card last changed is never handed out (the loop examines that
// file again itself), so the loop decides exactly as if it examined every file in turn.
class FileCheckAhead {
public:
    // A file announced smaller than this is left to the loop: its examination is a few system
    // calls, fewer than handing it over from another thread costs, and the loop makes them while
    // the window shows the file before.
    static constexpr std::uint32_t kLoopExaminesBelow = 64 * 1024;

    // `records`, `versionFile` and `cardRoot` must outlive the object. Records are read for their
    // names, sizes, revisions and flags only. With `threads` 0 nothing is examined ahead, nor is
    // a record whose size is below `loopExaminesBelow`.
    FileCheckAhead(const std::vector<UpdateRecord>& records, const VersionIndex& versionFile,
                   std::filesystem::path cardRoot, unsigned threads,
                   std::uint32_t loopExaminesBelow = kLoopExaminesBelow);
    ~FileCheckAhead();
    FileCheckAhead(const FileCheckAhead&) = delete;
    FileCheckAhead& operator=(const FileCheckAhead&) = delete;

    // The observation of record `index`'s file at `path`. Indexes must rise from call to call.
    FileObservation Take(std::size_t index, const std::filesystem::path& path);

    // The card is about to change: examining stops, and what was examined so far is dropped.
    // Returns once no file is being read any more.
    void Hold();
    // The card has changed (or not): examining goes on after the record last taken.
    void Resume();

    // The threads to use on this machine.
    static unsigned DefaultThreads();

private:
    enum class SlotState : unsigned char { Empty, Busy, Ready, Taken };
    struct Slot {
        SlotState state = SlotState::Empty;
        std::uint64_t generation = 0;
        FileObservation seen;
    };

    void Work();
    bool Claimable(std::size_t index) const;

    const std::vector<UpdateRecord>& m_records;
    const VersionIndex& m_versionFile;
    const std::filesystem::path m_cardRoot;
    const std::uint32_t m_loopExaminesBelow;

    std::mutex m_mutex;
    std::condition_variable m_workToDo; // the threads wait here for records to examine
    std::condition_variable m_done;     // the loop waits here for a file being examined
    bool m_loopWaits = false;
    std::vector<Slot> m_slots;
    std::size_t m_next = 0;  // the next record a thread may claim
    std::size_t m_taken = 0; // records before this one were taken by the loop
    std::size_t m_end = 0;   // records from here on are never examined ahead
    std::uint64_t m_generation = 0;
    std::size_t m_busy = 0; // files being read now
    bool m_held = false;
    bool m_closing = false;
    std::atomic<bool> m_stop{false}; // cuts the digests in progress short
    std::vector<std::thread> m_threads;
};

} // namespace korvane
