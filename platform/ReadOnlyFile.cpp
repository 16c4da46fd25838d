#include "platform/ReadOnlyFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#else
#include <unistd.h>
#endif

namespace korvane {

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path) {
#ifdef _WIN32
    _wsopen_s(&m_fd, path.c_str(), _O_RDONLY | _O_BINARY, _SH_DENYWR, 0);
#else
    // Linux has no mode that keeps writers out; reading what is there is the best available.
    // Opening never waits: a pipe or device on the card must not hold the updater up (regular
    // files read the same either way).
    do {
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (m_fd < 0 && errno == EINTR);
#endif
}

ReadOnlyFile::~ReadOnlyFile() {
    if (m_fd >= 0) {
#ifdef _WIN32
        _close(m_fd);
#else
        ::close(m_fd);
#endif
    }
}

std::ptrdiff_t ReadOnlyFile::Read(void* buffer, std::size_t size) {
    if (m_fd < 0) {
        return -1;
    }
    for (;;) {
#ifdef _WIN32
        const int count = _read(m_fd, buffer, static_cast<unsigned>(size));
#else
        const ssize_t count = ::read(m_fd, buffer, size);
#endif
        if (count >= 0) {
            return count;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

std::ptrdiff_t ReadOnlyFile::ReadFull(void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t total = 0;
    while (total < size) {
        const std::ptrdiff_t count = Read(bytes + total, size - total);
        if (count < 0) {
            return -1;
        }
        if (count == 0) {
            break;
        }
        total += static_cast<std::size_t>(count);
    }
    return static_cast<std::ptrdiff_t>(total);
}

std::int64_t ReadOnlyFile::Size() const {
    if (m_fd < 0) {
        return -1;
    }
#ifdef _WIN32
    struct _stat64 status;
    if (_fstat64(m_fd, &status) != 0) {
        return -1;
    }
    return (status.st_mode & _S_IFMT) == _S_IFREG ? static_cast<std::int64_t>(status.st_size) : 0;
#else
    struct stat status;
    if (::fstat(m_fd, &status) != 0) {
        return -1;
    }
    return S_ISREG(status.st_mode) ? static_cast<std::int64_t>(status.st_size) : 0;
#endif
}

} // namespace korvane
