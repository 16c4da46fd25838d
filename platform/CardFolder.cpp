/*
 * Opens a folder below a root chosen by the user, one component at a time, and refuses any
 * component that is a link or reparse point. Open first checks the relative path with Components,
 * so a ".." or rooted part is refused before the disk is touched. On POSIX each step is an openat
 * from the parent's descriptor, so later work through Fd() resolves names against the folder
 * itself. On Windows only the checked path and a flag are kept. Moves leave the source closed, and
 * Duplicate gives a second handle that is closed on its own.
 */
#include "platform/CardFolder.h"

#include <cerrno>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvane {

namespace fs = std::filesystem;

namespace {

// The folders of `relative` one by one; false for a component that could climb out ("..").
bool Components(const fs::path& relative, std::vector<fs::path>& parts) {
    // Iterating a path yields its root parts and then each name: "a/./b" gives a, ".", b, and a
    // trailing separator gives an empty part, so both kinds are skipped.
    for (const fs::path& part : relative) {
        if (part.empty() || part == ".") {
            continue;
        }
        // A rooted part such as "/x" or "C:" would replace the whole path when appended with /=,
        // so it is refused along with "..". Entries already pushed are then discarded by Open.
        if (part == ".." || part.has_root_name() || part.has_root_directory()) {
            return false;
        }
        parts.push_back(part);
    }
    return true;
}

} // namespace

CardFolder::~CardFolder() {
    Close();
}

// The default member values leave this object closed, so the Close inside the assignment has
// nothing to release.
CardFolder::CardFolder(CardFolder&& other) noexcept {
    *this = std::move(other);
}

CardFolder& CardFolder::operator=(CardFolder&& other) noexcept {
    if (this != &other) {
        Close();
#ifdef _WIN32
        m_path = std::move(other.m_path);
        // The exchange leaves `other` closed, so its destructor cannot drop what this object now
        // owns.
        m_open = std::exchange(other.m_open, false);
#else
        m_fd = std::exchange(other.m_fd, -1);
#endif
    }
    return *this;
}

#ifdef _WIN32

bool CardFolder::Open(const fs::path& root, const fs::path& relative, bool create) {
    // Closing first means any failed return below leaves nothing open.
    Close();
    std::vector<fs::path> parts;
    if (!Components(relative, parts)) {
        return false;
    }
    fs::path path = root.empty() ? fs::path(L".") : root;
    for (const fs::path& part : parts) {
        path /= part;
        DWORD attributes = GetFileAttributesW(path.c_str());
        // The attributes are read again after a create, so the checks below apply to whatever now
        // stands there. ERROR_ALREADY_EXISTS covers a folder made by someone else in between.
        if (attributes == INVALID_FILE_ATTRIBUTES && create &&
            (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)) {
            attributes = GetFileAttributesW(path.c_str());
        }
        // A reparse point (a junction or a symbolic link) is never entered.
        if (attributes == INVALID_FILE_ATTRIBUTES ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return false;
        }
    }
    m_path = path;
    m_open = true;
    return true;
}

bool CardFolder::IsOpen() const {
    return m_open;
}

void CardFolder::Close() {
    m_path.clear();
    m_open = false;
}

CardFolder CardFolder::Duplicate() const {
    CardFolder copy;
    copy.m_path = m_path;
    copy.m_open = m_open;
    return copy;
}

bool CardFolder::RemoveEntry(const fs::path& name) const {
    const fs::path path = m_path / name;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Only a plain "not found" counts as success; any other failure, such as a denied access,
        // returns false.
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // Removing a reparse point removes the point itself, never what it leads to.
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(path.c_str()) != 0
                                                            : DeleteFileW(path.c_str()) != 0;
    }
    // A real folder is left in place and reported as success, as the header allows.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || DeleteFileW(path.c_str()) != 0;
}

bool CardFolder::IsLink(const fs::path& name) const {
    const DWORD attributes = GetFileAttributesW((m_path / name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void FlushFolder(const CardFolder&) {}

#else

bool CardFolder::Open(const fs::path& root, const fs::path& relative, bool create) {
    Close();
    std::vector<fs::path> parts;
    if (!Components(relative, parts)) {
        return false;
    }
    // The root itself is opened following links; O_DIRECTORY still makes a file given as root
    // fail.
    int fd = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    for (const fs::path& part : parts) {
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(fd, part.c_str(), kFlags);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST covers a folder made by someone else in between. The second openat uses the
            // same flags, so a link placed there meanwhile is still refused.
            if (::mkdirat(fd, part.c_str(), 0755) == 0 || errno == EEXIST) {
                next = ::openat(fd, part.c_str(), kFlags);
            }
        }
        ::close(fd);
        // A link fails here (ELOOP or ENOTDIR), as does a file standing where a folder should.
        if (next < 0) {
            return false;
        }
        // The parent is closed before this point, so at most one descriptor is held per step.
        fd = next;
    }
    m_fd = fd;
    return true;
}

bool CardFolder::IsOpen() const {
    return m_fd >= 0;
}

void CardFolder::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

CardFolder CardFolder::Duplicate() const {
    CardFolder copy;
    if (m_fd >= 0) {
        // On failure fcntl returns -1, so the copy simply reports that it is not open.
        copy.m_fd = ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    }
    return copy;
}

bool CardFolder::RemoveEntry(const fs::path& name) const {
    // With flags 0, unlinkat removes a file or link itself and never its target; a name already
    // gone counts as success.
    if (::unlinkat(m_fd, name.c_str(), 0) == 0 || errno == ENOENT) {
        return true;
    }
    struct stat status;
    // AT_SYMLINK_NOFOLLOW makes a link to a folder not count as a folder here.
    return ::fstatat(m_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(status.st_mode);
}

bool CardFolder::IsLink(const fs::path& name) const {
    struct stat status;
    return ::fstatat(m_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(status.st_mode);
}

void FlushFolder(const CardFolder& folder) {
    // Calling fsync on the folder's descriptor makes its entry changes, such as a rename, durable;
    // a failure is ignored.
    if (folder.IsOpen()) {
        (void)::fsync(folder.Fd());
    }
}

#endif

} // namespace korvane
