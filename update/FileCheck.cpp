#include "update/FileCheck.h"

#include "update/CardPaths.h"
#include "update/protocol/FileDigest.h"

#include <algorithm>
#include <exception>

namespace korvane {

namespace fs = std::filesystem;

namespace {

// How far ahead of the loop files are examined: far enough that the threads never wait on a
// loop that shows small files quickly, near enough that a change of the card wastes little.
constexpr std::size_t kAheadRecords = 256;
// The threads waiting for room are woken once this many records are free again, not for every
// record the loop takes.
constexpr std::size_t kWakeBatch = 64;

} // namespace

bool NeedsDigest(const UpdateRecord& record, std::int64_t size, const VersionIndex& versionFile) {
    if (size == -1) {
        return false;
    }
    if (record.checkByHistory == 0) {
        return size == record.size;
    }
    if (!versionFile.IsPresent() || size != record.size) {
        return false;
    }
    const auto name = RecordName(record);
    const UpdateRecord* installed = name ? FindVersionRecord(versionFile, *name) : nullptr;
    return installed != nullptr && installed->revision == record.revision;
}

FileObservation ObserveFile(const UpdateRecord& record, const fs::path& path,
                            const VersionIndex& versionFile, const std::atomic<bool>* stop) {
    return ObserveFileContent(
        path, [&](std::int64_t size) { return NeedsDigest(record, size, versionFile); }, stop);
}

bool JudgeCurrent(UpdateRecord& record, const FileObservation& seen,
                  const VersionIndex& versionFile) {
    // A digest was taken only when every condition before it held (NeedsDigest).
    if (!seen.digest) {
        return false;
    }
    if (record.checkByHistory == 0) {
        return *seen.digest == record.digest;
    }
    const auto name = RecordName(record);
    const UpdateRecord* installed = name ? FindVersionRecord(versionFile, *name) : nullptr;
    if (installed == nullptr || *seen.digest != installed->digest) {
        return false;
    }
    record.digest = *seen.digest;
    return true;
}

bool IsFileCurrent(UpdateRecord& record, const fs::path& path, const VersionIndex& versionFile) {
    return JudgeCurrent(record, ObserveFile(record, path, versionFile), versionFile);
}

FileCheckAhead::FileCheckAhead(const std::vector<UpdateRecord>& records,
                               const VersionIndex& versionFile, fs::path cardRoot, unsigned threads,
                               std::uint32_t loopExaminesBelow)
    : m_records(records), m_versionFile(versionFile), m_cardRoot(std::move(cardRoot)),
      m_loopExaminesBelow(loopExaminesBelow), m_slots(records.size()), m_end(records.size()) {
    // Where every file is left to the loop, no thread is started at all.
    const bool anyToExamine =
        std::any_of(records.begin(), records.end(),
                    [&](const UpdateRecord& record) { return record.size >= m_loopExaminesBelow; });
    try {
        for (unsigned i = 0; anyToExamine && i < threads && records.size() > 1; ++i) {
            m_threads.emplace_back([this] { Work(); });
        }
    } catch (const std::exception&) {
        // Fewer threads (or none): the loop examines what they do not.
    }
}

FileCheckAhead::~FileCheckAhead() {
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_stop = true;
    m_workToDo.notify_all();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

unsigned FileCheckAhead::DefaultThreads() {
    // Digests are bound by the processor; more threads than processors only take turns.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

bool FileCheckAhead::Claimable(std::size_t index) const {
    return !m_held && index < m_end && index < m_taken + kAheadRecords;
}

void FileCheckAhead::Work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_workToDo.wait(lock, [this] { return m_closing || Claimable(m_next); });
        if (m_closing) {
            return;
        }
        const std::size_t index = m_next++;
        Slot& slot = m_slots[index];
        if (slot.state != SlotState::Empty || m_records[index].size < m_loopExaminesBelow) {
            continue; // the loop took it first, or examines it itself
        }
        std::optional<fs::path> path;
        try {
            const auto name = RecordName(m_records[index]);
            path = name ? CardPathForName(*name, m_cardRoot) : std::nullopt;
        } catch (const std::exception&) {
            // A name the system cannot convert: the loop meets the same failure itself.
        }
        if (!path) {
            // The loop stops at a name it refuses; nothing after it is ever examined.
            m_end = std::min(m_end, index);
            continue;
        }
        slot.state = SlotState::Busy;
        slot.generation = m_generation;
        ++m_busy;
        lock.unlock();
        FileObservation seen;
        bool ok = true;
        try {
            seen = ObserveFile(m_records[index], *path, m_versionFile, &m_stop);
        } catch (const std::exception&) {
            ok = false; // the loop examines it itself
        }
        lock.lock();
        --m_busy;
        if (ok && slot.generation == m_generation) {
            slot.seen = std::move(seen);
            slot.state = SlotState::Ready;
        } else {
            slot.state = SlotState::Empty;
        }
        if (m_loopWaits) {
            m_done.notify_all();
        }
    }
}

FileObservation FileCheckAhead::Take(std::size_t index, const fs::path& path) {
    {
        std::unique_lock lock(m_mutex);
        m_taken = index + 1;
        m_next = std::max(m_next, index + 1);
        if (m_taken + kAheadRecords >= m_next + kWakeBatch) {
            m_workToDo.notify_all();
        }
        if (index < m_slots.size()) {
            Slot& slot = m_slots[index];
            m_loopWaits = true;
            m_done.wait(lock, [&slot] { return slot.state != SlotState::Busy; });
            m_loopWaits = false;
            const bool usable = slot.state == SlotState::Ready && slot.generation == m_generation;
            slot.state = SlotState::Taken;
            if (usable) {
                return std::move(slot.seen);
            }
        }
    }
    return ObserveFile(m_records[index], path, m_versionFile);
}

void FileCheckAhead::Hold() {
    std::unique_lock lock(m_mutex);
    m_held = true;
    ++m_generation;
    m_stop = true;
    m_loopWaits = true;
    m_done.wait(lock, [this] { return m_busy == 0; });
    m_loopWaits = false;
    // Everything examined so far may no longer hold.
    for (std::size_t i = m_taken; i < m_slots.size() && i < m_next; ++i) {
        if (m_slots[i].state == SlotState::Ready) {
            m_slots[i].state = SlotState::Empty;
            m_slots[i].seen = {};
        }
    }
    m_next = m_taken;
}

void FileCheckAhead::Resume() {
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_stop = false;
    }
    m_workToDo.notify_all();
}

} // namespace korvane
