#include "platform/CardLock.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvane {

namespace fs = std::filesystem;

CardLock::~CardLock() {
    Release();
}

#ifdef _WIN32

CardLockResult CardLock::TryLock(const fs::path& cardRoot) {
    Release();
    const fs::path path = (cardRoot.empty() ? fs::path(".") : cardRoot) / kCardLockFileName;
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return CardLockResult::Failed;
    }
    OVERLAPPED whole{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        return error == ERROR_LOCK_VIOLATION ? CardLockResult::Busy : CardLockResult::Failed;
    }
    m_handle = handle;
    m_path = path;
    return CardLockResult::Locked;
}

bool CardLock::IsLocked() const {
    return m_handle != nullptr;
}

void CardLock::Release() {
    if (m_handle == nullptr) {
        return;
    }
    OVERLAPPED whole{};
    UnlockFileEx(m_handle, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(m_handle);
    m_handle = nullptr;
    DeleteFileW(m_path.c_str()); // fails harmlessly while another updater has it open
    m_path.clear();
}

#else

CardLockResult CardLock::TryLock(const fs::path& cardRoot) {
    Release();
    const fs::path path = (cardRoot.empty() ? fs::path(".") : cardRoot) / kCardLockFileName;
    // The holder removes the file when it ends; whoever opened the old file just before then
    // locks a file that no longer has the name. Such a lock is dropped and the name tried again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd;
        do {
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            return CardLockResult::Failed;
        }
        int locked;
        do {
            locked = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            const bool busy = errno == EWOULDBLOCK;
            ::close(fd);
            return busy ? CardLockResult::Busy : CardLockResult::Failed;
        }
        struct stat held;
        struct stat named;
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            m_fd = fd;
            m_path = path;
            return CardLockResult::Locked;
        }
        ::close(fd);
    }
    return CardLockResult::Failed;
}

bool CardLock::IsLocked() const {
    return m_fd >= 0;
}

void CardLock::Release() {
    if (m_fd < 0) {
        return;
    }
    // Removed while still held, so that no one locks the old file under the name after this.
    std::error_code ec;
    fs::remove(m_path, ec);
    ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}

#endif

} // namespace korvane
