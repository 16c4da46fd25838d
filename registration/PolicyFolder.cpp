#include "registration/PolicyFolder.h"

#include "platform/AtomicFile.h"
#include "text/ControlText.h"
#include "text/Utf.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPageName = "privacy_policy.html";
constexpr const char* kLogoFolderName = "qx-logo";
constexpr const char* kLogoName = "qx-logo_QX_0.6.png";
constexpr const char* kMarker = "content=\"QX user-reg privacy policy\"";

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    bool ok() const { return m_fd >= 0; }

private:
    int m_fd;
};

// The path without the separators at its end: with one, the system would follow a final link.
std::string WithoutTrailingSeparators(const fs::path& path) {
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// A folder of the user's own, not a link, that no one else may change.
bool IsOwnPrivateFolder(const struct stat& info) {
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

// Creates `name` below `parent` (mode 0700) unless it exists, and opens it without following a
// link. Refuses anything but a real folder owned by the user; one that others could read is
// made private.
int OpenOwnFolderAt(int parent, const char* name) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        return -1;
    }
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        ((info.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Creates (or truncates) `name` below `folder` and writes `bytes` into it. A symbolic link in
// its place is removed and a new file made instead of writing where the link points; anything
// else that is not a regular file is refused.
bool WriteFileAt(int folder, const char* name, std::string_view bytes) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::openat(folder, name, kFlags, 0600);
    if (fd < 0 && errno == ELOOP && ::unlinkat(folder, name, 0) == 0) {
        fd = ::openat(folder, name, kFlags, 0600);
    }
    const Fd file(fd);
    struct stat info {};
    if (!file.ok() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    return WriteAll(file.get(), bytes.data(), bytes.size());
}

// Deletes everything below the open folder `fd`; see DeleteFolderTree.
bool DeleteContents(int fd) {
    std::vector<std::string> names;
    {
        const int listing = ::dup(fd);
        if (listing < 0) {
            return false;
        }
        DIR* dir = ::fdopendir(listing);
        if (dir == nullptr) {
            ::close(listing);
            return false;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                names.emplace_back(name);
            }
        }
        ::closedir(dir);
    }
    for (const std::string& name : names) {
        struct stat info {};
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
            const Fd sub(
                ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.ok()) {
                (void)DeleteContents(sub.get());
            }
            (void)::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
        } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
            return false;
        }
    }
    return true;
}

fs::path FromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return {};
    }
    fs::path path(value);
    return path.is_absolute() ? path : fs::path();
}

} // namespace

std::string PolicyFolderName() {
    return "VORANEX_" + Utf16ToUtf8(kProductName) + "_" + Utf16ToUtf8(kProductVersion);
}

fs::path PrivateTempFolder() {
    const fs::path runtime = FromEnvironment("XDG_RUNTIME_DIR");
    struct stat info {};
    if (!runtime.empty() && ::lstat(WithoutTrailingSeparators(runtime).c_str(), &info) == 0 &&
        IsOwnPrivateFolder(info)) {
        return runtime;
    }
    fs::path cache = FromEnvironment("XDG_CACHE_HOME");
    if (cache.empty()) {
        const fs::path home = FromEnvironment("HOME");
        if (home.empty()) {
            return {};
        }
        cache = home / ".cache";
    }
    std::error_code error;
    fs::create_directories(cache, error);
    const Fd parent(
        ::open(WithoutTrailingSeparators(cache).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.ok()) {
        return {};
    }
    const Fd own(OpenOwnFolderAt(parent.get(), "korvane"));
    return own.ok() ? cache / "korvane" : fs::path();
}

SavedPolicy SavePolicyFiles(const fs::path& privateFolder, std::string_view page,
                            std::string_view logo) {
    SavedPolicy saved;
    if (privateFolder.empty()) {
        return saved;
    }
    const Fd parent(::open(WithoutTrailingSeparators(privateFolder).c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent.ok()) {
        return saved;
    }
    const std::string name = PolicyFolderName();
    const Fd folder(OpenOwnFolderAt(parent.get(), name.c_str()));
    if (!folder.ok() || !WriteFileAt(folder.get(), kPageName, page)) {
        return saved;
    }
    const Fd logoFolder(OpenOwnFolderAt(folder.get(), kLogoFolderName));
    if (logoFolder.ok()) {
        (void)WriteFileAt(logoFolder.get(), kLogoName, logo);
    }
    saved.pageSaved = true;
    saved.folder = privateFolder / name / "";
    saved.page = saved.folder / kPageName;
    return saved;
}

bool HasPolicyMarker(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::FILE* stream = ::fdopen(fd, "r");
    if (stream == nullptr) {
        ::close(fd);
        return false;
    }
    // fgets reads a line, or the next 8191 bytes of a longer one; the search of a part ends at
    // its first zero byte, as a text search does.
    char line[8192];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, stream) != nullptr) {
        found = std::strstr(line, kMarker) != nullptr;
    }
    std::fclose(stream);
    return found;
}

bool DeleteFolderTree(const fs::path& folder) {
    const std::string path = WithoutTrailingSeparators(folder);
    bool deleted = false;
    {
        const Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.ok()) {
            return false;
        }
        deleted = DeleteContents(fd.get());
    }
    if (deleted) {
        // rmdir never follows a link in the last place of the path.
        (void)::rmdir(path.c_str());
    }
    return deleted;
}

} // namespace korvane
