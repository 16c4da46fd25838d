#pragma once

// A file on the card opened for reading, closed when the owner goes away. Used where a C stream's
// buffering would only add a copy to reads of a fixed size (digests, ver.dat, signatures).

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace korvane {

class ReadOnlyFile {
public:
    // Opens `path` for reading; IsOpen tells whether it worked. On Windows writers are denied
    // while the file is open, so a file being written elsewhere counts as unreadable.
    explicit ReadOnlyFile(const std::filesystem::path& path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // True when the file was opened.
    bool IsOpen() const { return m_fd >= 0; }

    // Reads up to `size` bytes. Returns the count read, 0 at the end of the file, -1 on an error
    // (a folder, a device failure, or a file that is not open).
    std::ptrdiff_t Read(void* buffer, std::size_t size);

    // Reads until `size` bytes are in or the file ends. Returns the count read, -1 on an error.
    std::ptrdiff_t ReadFull(void* buffer, std::size_t size);

    // The open file's size in bytes; 0 for a folder or another kind of file without a size; -1
    // when it cannot be examined or is not open.
    std::int64_t Size() const;

private:
    int m_fd = -1;
};

} // namespace korvane
