// A library preloaded into the real program (LD_PRELOAD) that kills it with SIGKILL at a chosen
// file-system step. KORVANE_KILL_AT="WHEN:CALL:TEXT:N" kills the process before (WHEN "before")
// or after ("after") the N-th call of CALL (write, fsync, openat, renameat, rename, remove,
// unlinkat, mkdirat) whose file (a path argument, or the file an fd names) contains TEXT.
// Without the variable every call passes through unchanged. KORVANE_STEP_LOG names a file that
// receives one line per fsync and renameat made ("fsync PATH", "renameat FROM TO", full paths),
// in the order they were made, so that a test can check the order of the steps.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/syscall.h>

namespace {

struct KillPoint {
    bool active = false;
    bool after = false;
    std::string call;
    std::string text;
    int count = 1;
};

const KillPoint& TheKillPoint() {
    static const KillPoint point = [] {
        KillPoint s;
        const char* value = std::getenv("KORVANE_KILL_AT");
        if (value == nullptr) {
            return s;
        }
        const std::string text = value;
        const std::size_t a = text.find(':');
        const std::size_t b = text.find(':', a + 1);
        const std::size_t c = text.rfind(':');
        if (a == std::string::npos || b == std::string::npos || c <= b) {
            return s;
        }
        s.after = text.substr(0, a) == "after";
        s.call = text.substr(a + 1, b - a - 1);
        s.text = text.substr(b + 1, c - b - 1);
        s.count = std::atoi(text.c_str() + c + 1);
        s.active = true;
        return s;
    }();
    return point;
}

std::atomic<int> g_seen{0};

std::string FdPath(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// Whether this call is the chosen one.
bool Chosen(const char* call, const std::string& file, const std::string& other = {}) {
    const KillPoint& point = TheKillPoint();
    if (!point.active || point.call != call ||
        (file.find(point.text) == std::string::npos &&
         other.find(point.text) == std::string::npos)) {
        return false;
    }
    return g_seen.fetch_add(1) + 1 == point.count;
}

void KillIf(bool chosen, bool afterCall) {
    if (chosen && TheKillPoint().after == afterCall) {
        ::kill(::getpid(), SIGKILL);
    }
}

// Appends one line to the step log, written with the system call itself (never through the
// write above).
void Log(const std::string& line) {
    static const int fd = [] {
        const char* name = std::getenv("KORVANE_STEP_LOG");
        return name == nullptr
                   ? -1
                   : static_cast<int>(::syscall(SYS_openat, AT_FDCWD, name,
                                                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    }();
    if (fd >= 0) {
        const std::string text = line + "\n";
        (void)::syscall(SYS_write, fd, text.data(), text.size());
    }
}

std::string InFolder(int dir, const char* name) {
    return name[0] == '/' ? std::string(name) : FdPath(dir) + "/" + name;
}

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
    static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
    const bool chosen =
        TheKillPoint().active && TheKillPoint().call == "write" && Chosen("write", FdPath(fd));
    KillIf(chosen, false);
    const ssize_t result = next(fd, data, size);
    KillIf(chosen, true);
    return result;
}

int fsync(int fd) {
    static const auto next = Next<int (*)(int)>("fsync");
    const bool chosen = TheKillPoint().active && Chosen("fsync", FdPath(fd));
    KillIf(chosen, false);
    const int result = next(fd);
    Log("fsync " + FdPath(fd));
    KillIf(chosen, true);
    return result;
}

int openat(int dirfd, const char* path, int flags, ...) {
    static const auto next = Next<int (*)(int, const char*, int, ...)>("openat");
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    const bool chosen = TheKillPoint().active && Chosen("openat", path);
    KillIf(chosen, false);
    const int result = next(dirfd, path, flags, mode);
    KillIf(chosen, true);
    return result;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static const auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
    const bool chosen = TheKillPoint().active && Chosen("renameat", from, to);
    KillIf(chosen, false);
    const int result = next(fromDir, from, toDir, to);
    Log("renameat " + InFolder(fromDir, from) + " " + InFolder(toDir, to));
    KillIf(chosen, true);
    return result;
}

int rename(const char* from, const char* to) {
    static const auto next = Next<int (*)(const char*, const char*)>("rename");
    const bool chosen = TheKillPoint().active && Chosen("rename", from, to);
    KillIf(chosen, false);
    const int result = next(from, to);
    KillIf(chosen, true);
    return result;
}

int remove(const char* path) {
    static const auto next = Next<int (*)(const char*)>("remove");
    const bool chosen = TheKillPoint().active && Chosen("remove", path);
    KillIf(chosen, false);
    const int result = next(path);
    KillIf(chosen, true);
    return result;
}

int unlinkat(int dirfd, const char* path, int flags) {
    static const auto next = Next<int (*)(int, const char*, int)>("unlinkat");
    const bool chosen = TheKillPoint().active && Chosen("unlinkat", path);
    KillIf(chosen, false);
    const int result = next(dirfd, path, flags);
    KillIf(chosen, true);
    return result;
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    static const auto next = Next<int (*)(int, const char*, mode_t)>("mkdirat");
    const bool chosen = TheKillPoint().active && Chosen("mkdirat", path);
    KillIf(chosen, false);
    const int result = next(dirfd, path, mode);
    KillIf(chosen, true);
    return result;
}

} // extern "C"
