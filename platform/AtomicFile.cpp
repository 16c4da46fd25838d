#include "platform/AtomicFile.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace korvane {

namespace fs = std::filesystem;

fs::path StagingPathFor(const fs::path& target) {
    fs::path staging = target;
    staging += kStagingSuffix;
    return staging;
}

bool FlushToMedium(int fd) {
#ifdef _WIN32
    return _commit(fd) == 0;
#else
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
#endif
}

void FlushFolder(const fs::path& folder) {
#ifndef _WIN32
    // A rename is only durable once the folder's own entry block reaches the medium.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
#else
    (void)folder;
#endif
}

namespace {

// Creates `name` in `folder` exclusively, after removing whatever stands there; a link is
// removed as a name and never followed.
int CreateFresh(const CardFolder& folder, const fs::path& name) {
    if (!folder.IsOpen() || !folder.RemoveEntry(name)) {
        return -1;
    }
#ifdef _WIN32
    int fd = -1;
    _wsopen_s(&fd, (folder.Path() / name).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
              _SH_DENYWR, _S_IREAD | _S_IWRITE);
    return fd;
#else
    int fd;
    do {
        fd = ::openat(folder.Fd(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    return fd;
#endif
}

// Renames `from` in one folder to `to` in another (or the same), replacing a file or link at
// `to` as a name.
bool RenameIn(const CardFolder& fromFolder, const fs::path& from, const CardFolder& toFolder,
              const fs::path& to) {
#ifdef _WIN32
    // A reparse point at the target is removed first, so that the rename cannot go through it.
    if (toFolder.IsLink(to) && !toFolder.RemoveEntry(to)) {
        return false;
    }
    return MoveFileExW((fromFolder.Path() / from).c_str(), (toFolder.Path() / to).c_str(),
                       MOVEFILE_REPLACE_EXISTING) != 0;
#else
    return ::renameat(fromFolder.Fd(), from.c_str(), toFolder.Fd(), to.c_str()) == 0;
#endif
}

int CloseFile(int fd) {
#ifdef _WIN32
    return _close(fd);
#else
    return ::close(fd);
#endif
}

} // namespace

bool WriteAll(int fd, const void* bytes, std::size_t size) {
    const auto* data = static_cast<const std::byte*>(bytes);
    while (size > 0) {
#ifdef _WIN32
        const unsigned chunk = size > (1u << 30) ? (1u << 30) : static_cast<unsigned>(size);
        const int written = _write(fd, data, chunk);
#else
        const ssize_t written = ::write(fd, data, size);
#endif
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

StagingFile::~StagingFile() {
    Abandon();
}

bool StagingFile::Open(const fs::path& staging) {
    CardFolder folder;
    if (!folder.Open(staging.parent_path())) {
        Abandon();
        return false;
    }
    return Open(folder, staging.filename());
}

bool StagingFile::Open(const CardFolder& folder, const fs::path& name) {
    Abandon();
    // The staging file keeps its own handle on the folder, whatever becomes of the caller's.
    CardFolder own = folder.Duplicate();
    if (!own.IsOpen()) {
        return false;
    }
    m_fd = CreateFresh(own, name);
    if (m_fd < 0) {
        return false;
    }
    m_written = 0;
    m_flushed = 0;
    m_pending.clear();
    m_pending.reserve(kWriteBlock);
    m_folder = std::move(own);
    m_name = name;
    return true;
}

bool StagingFile::Write(const void* data, std::size_t size) {
    if (m_fd < 0) {
        return false;
    }
    // Small pieces (a download arrives in 16 KiB chunks) are gathered into one larger write.
    const auto* bytes = static_cast<const std::byte*>(data);
    if (m_pending.size() + size < kWriteBlock) {
        m_pending.insert(m_pending.end(), bytes, bytes + size);
        return true;
    }
    if (!WritePending() || !WriteAll(m_fd, bytes, size)) {
        return false;
    }
    m_written += size;
    StartWriteback();
    return true;
}

bool StagingFile::WritePending() {
    if (m_pending.empty()) {
        return true;
    }
    const bool ok = WriteAll(m_fd, m_pending.data(), m_pending.size());
    m_written += m_pending.size();
    m_pending.clear();
    return ok;
}

void StagingFile::StartWriteback() {
#ifdef SYNC_FILE_RANGE_WRITE
    // Start writing the content to the medium while more arrives, so that the flush before the
    // rename has little left to wait for.
    if (m_written - m_flushed >= kWritebackStep) {
        (void)::sync_file_range(m_fd, static_cast<off_t>(m_flushed),
                                static_cast<off_t>(m_written - m_flushed), SYNC_FILE_RANGE_WRITE);
        m_flushed = m_written;
    }
#endif
}

bool StagingFile::Commit(const fs::path& target) {
    CardFolder folder;
    if (!folder.Open(target.parent_path())) {
        Abandon();
        return false;
    }
    return Commit(folder, target.filename());
}

bool StagingFile::CommitContent(const CardFolder& folder, const fs::path& name) {
    if (m_fd < 0) {
        return false;
    }
    bool ok = WritePending() && FlushToMedium(m_fd);
    ok = (CloseFile(m_fd) == 0) && ok;
    m_fd = -1;
    ok = ok && folder.IsOpen() && RenameIn(m_folder, m_name, folder, name);
    if (!ok) {
        Abandon();
        return false;
    }
    return true;
}

bool StagingFile::Commit(const CardFolder& folder, const fs::path& name) {
    FolderFlushes now; // flushed as this returns
    return Commit(folder, name, now);
}

bool StagingFile::Commit(const CardFolder& folder, const fs::path& name, FolderFlushes& later) {
    if (!CommitContent(folder, name)) {
        return false;
    }
    // Both folders' entries must reach the medium: the new name, and the staging name gone
    // (on a file system without a journal a stale staging entry would share the file's data).
    // Once `later` flushes them; the same folder once.
    later.Add(folder);
    later.Add(m_folder);
    m_folder.Close();
    m_name.clear();
    return true;
}

FolderFlushes::~FolderFlushes() {
    FlushAll();
}

void FolderFlushes::Add(const CardFolder& folder) {
    if (!folder.IsOpen()) {
        return;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
#ifndef _WIN32
    struct stat status;
    if (::fstat(folder.Fd(), &status) != 0) {
        FlushFolder(folder); // no identity to gather it by: flushed now
        return;
    }
    device = static_cast<unsigned long long>(status.st_dev);
    inode = static_cast<unsigned long long>(status.st_ino);
#endif
    for (const Entry& entry : m_folders) {
#ifdef _WIN32
        if (entry.folder.Path() == folder.Path()) {
            return;
        }
#else
        if (entry.device == device && entry.inode == inode) {
            return;
        }
#endif
    }
    if (m_folders.size() >= kMaxFolders) {
        FlushAll();
    }
    CardFolder own = folder.Duplicate();
    if (!own.IsOpen()) {
        FlushFolder(folder); // no handle of its own: flushed now
        return;
    }
    m_folders.push_back(Entry{device, inode, std::move(own)});
}

void FolderFlushes::FlushAll() {
    for (const Entry& entry : m_folders) {
        FlushFolder(entry.folder);
    }
    m_folders.clear();
}

void StagingFile::Abandon() {
    m_pending.clear();
    if (m_fd >= 0) {
        (void)CloseFile(m_fd);
        m_fd = -1;
    }
    if (m_folder.IsOpen() && !m_name.empty()) {
        (void)m_folder.RemoveEntry(m_name);
    }
    m_folder.Close();
    m_name.clear();
}

bool RenameNoReplace(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
    return MoveFileExW(from.c_str(), to.c_str(), 0) != 0;
#else
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
#endif
    // A file system without the atomic form: look first, then rename.
    struct stat existing;
    if (::lstat(to.c_str(), &existing) == 0 || errno != ENOENT) {
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
#endif
}

bool CopyFileAtomically(const fs::path& source, const fs::path& target) {
    CardFolder folder;
    return folder.Open(target.parent_path()) &&
           CopyFileAtomically(source, folder, target.filename());
}

bool CopyFileAtomically(const fs::path& source, const CardFolder& folder, const fs::path& name) {
    std::ifstream in(source, std::ios::binary);
    StagingFile staging;
    if (!in || !staging.Open(folder, StagingPathFor(name))) {
        return false;
    }
    std::vector<char> buffer(64 * 1024);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto count = static_cast<std::size_t>(in.gcount());
        if (count > 0 && !staging.Write(buffer.data(), count)) {
            return false;
        }
    }
    return !in.bad() && staging.Commit(folder, name);
}

bool ReplaceFileAtomically(const fs::path& target, std::span<const std::byte> bytes) {
    // A staging file that is not committed is removed when it goes out of scope.
    StagingFile staging;
    return staging.Open(StagingPathFor(target)) && staging.Write(bytes.data(), bytes.size()) &&
           staging.Commit(target);
}

bool ReplaceCardFile(const fs::path& cardRoot, const fs::path& relative,
                     std::span<const std::byte> bytes) {
    CardFolder folder;
    StagingFile staging;
    const fs::path name = relative.filename();
    return folder.Open(cardRoot, relative.parent_path()) &&
           staging.Open(folder, StagingPathFor(name)) &&
           staging.Write(bytes.data(), bytes.size()) && staging.Commit(folder, name);
}

} // namespace korvane
