#pragma once

// Writing a file on the card so that a crash or power loss at any moment leaves either the old or
// the new content, never a torn file: the bytes go to a staging file beside the target, are flushed
// to the medium, and the staging file is renamed over the target.

#include "platform/CardFolder.h"

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

namespace korvane {

// Writes all `size` bytes to the open file `fd`, going on after interruptions and short writes.
// False on an error, or when the file takes no more bytes.
bool WriteAll(int fd, const void* bytes, std::size_t size);

// Suffix of the staging files this program writes beside their targets.
inline constexpr const char* kStagingSuffix = ".korvane-part";

// The staging file used for `target`: same folder, same name plus the staging suffix.
std::filesystem::path StagingPathFor(const std::filesystem::path& target);

// Replaces `target` with `bytes`. Returns false when any step fails; the target then keeps its
// previous content (or stays absent) and no staging file is left behind. The target's folder must
// exist: it is never created here. A link at the target or staging name is replaced or removed
// as a name, never followed.
bool ReplaceFileAtomically(const std::filesystem::path& target, std::span<const std::byte> bytes);

// The same for the file at `relative` below the card's root, whose folders are walked without
// following links (CardFolder) and never created: false when one of them is a link.
bool ReplaceCardFile(const std::filesystem::path& cardRoot, const std::filesystem::path& relative,
                     std::span<const std::byte> bytes);

// Folders that saw renames not yet made durable, flushed together: each folder once, however many
// renames it saw. A run that puts many files in place flushes their folders once, before it
// records what it installed.
class FolderFlushes {
public:
    FolderFlushes() = default;
    ~FolderFlushes();
    FolderFlushes(const FolderFlushes&) = delete;
    FolderFlushes& operator=(const FolderFlushes&) = delete;

    // Remembers `folder` (with a handle of its own) unless it is remembered already. Past a few
    // dozen folders the remembered ones are flushed at once, so that handles stay few.
    void Add(const CardFolder& folder);
    // Flushes every remembered folder and forgets them.
    void FlushAll();

private:
    static constexpr std::size_t kMaxFolders = 64;

    struct Entry {
        unsigned long long device;
        unsigned long long inode;
        CardFolder folder;
    };
    std::vector<Entry> m_folders;
};

// A file written piece by piece into a staging file and put in place whole, or not at all.
// Destroying it without Commit removes the staging file.
class StagingFile {
public:
    StagingFile() = default;
    ~StagingFile();
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;

    // Creates the staging file at `staging` afresh: whatever stands at that name (a file, or a
    // link, which is never followed) is removed first, and the file is created exclusively.
    // False when it cannot be created.
    bool Open(const std::filesystem::path& staging);
    // The same for the staging file `name` in an opened folder.
    bool Open(const CardFolder& folder, const std::filesystem::path& name);
    bool IsOpen() const { return m_fd >= 0; }
    // Appends bytes; false when they could not all be written.
    bool Write(const void* data, std::size_t size);
    // Flushes the content to the medium and renames the staging file over `target` (whose folder
    // must exist). False when any step fails; the staging file is then removed. A link at the
    // target is replaced as a name, never followed.
    bool Commit(const std::filesystem::path& target);
    // The same, renaming to `name` in an opened folder (relative to it, never through a link).
    bool Commit(const CardFolder& folder, const std::filesystem::path& name);
    // The same, but the folders' flush is left to `later`: the rename is durable only once
    // `later` flushes them. The content itself is flushed before the rename all the same.
    bool Commit(const CardFolder& folder, const std::filesystem::path& name, FolderFlushes& later);
    // Closes and removes the staging file.
    void Abandon();

private:
    static constexpr std::size_t kWriteBlock = 256u << 10;
    static constexpr std::size_t kWritebackStep = 8u << 20;

    bool WritePending();
    void StartWriteback();
    bool CommitContent(const CardFolder& folder, const std::filesystem::path& name);

    int m_fd = -1;
    CardFolder m_folder;          // the staging file's folder
    std::filesystem::path m_name; // the staging file's name in it
    std::size_t m_written = 0;
    std::size_t m_flushed = 0;        // bytes already handed to the medium's writeback
    std::vector<std::byte> m_pending; // written by the caller, not yet by the file system
};

// Replaces `target` with a copy of `source`, streamed through a fixed buffer, whole or not at
// all. False when the source cannot be read or any step of the replacement fails.
bool CopyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& target);

// The same for the file `name` in an opened folder.
bool CopyFileAtomically(const std::filesystem::path& source, const CardFolder& folder,
                        const std::filesystem::path& name);

// Renames `from` to `to` only when `to` does not exist yet; false when it exists or the rename
// fails. (A plain rename would silently replace `to` on POSIX systems.)
bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes an open file descriptor's data to the medium. Returns false on failure.
bool FlushToMedium(int fd);

// Makes a completed rename inside `folder` durable (a no-op where the system has no such notion).
void FlushFolder(const std::filesystem::path& folder);

} // namespace korvane
