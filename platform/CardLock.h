#pragma once

// One updater at a time on a card: an exclusive lock on a file in the card's root, held for a
// whole update run. The operating system releases the lock when its holder ends, however it
// ends, so a lock file left by a killed run is simply taken by the next one.

#include <filesystem>
#include <string_view>

namespace korvane {

// The lock file's name in the card's root.
inline constexpr std::string_view kCardLockFileName = "korvane.lock";

enum class CardLockResult {
    Locked, // this object holds the card
    Busy,   // another updater holds it
    Failed, // the lock file could not be created or locked
};

class CardLock {
public:
    CardLock() = default;
    ~CardLock();
    CardLock(const CardLock&) = delete;
    CardLock& operator=(const CardLock&) = delete;

    // Takes the lock of the card whose root is `cardRoot` (empty: the current directory) without
    // waiting for it.
    CardLockResult TryLock(const std::filesystem::path& cardRoot);
    bool IsLocked() const;
    // Removes the lock file and releases the card (also done on destruction).
    void Release();

private:
    std::filesystem::path m_path;
#ifdef _WIN32
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};

} // namespace korvane
