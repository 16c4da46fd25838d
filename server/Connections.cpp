/*
 * Replaces httplib's per-connection loop with a non-blocking stream whose every wait is one poll
 * on the socket and on the server's stop pipe. process_and_close_socket makes the accepted socket
 * non-blocking and wraps it in a Connection. It publishes that Connection in a thread-local for
 * CurrentConnection, then serves up to the keep-alive count of requests, each started only once
 * its first bytes arrive. A file answer takes two calls in order: PrepareFileAnswer makes the
 * header write use MSG_MORE, then SendFileSlice plans a slice and writes a marker address through
 * the DataSink. Connection::write recognises that address and sends the prefix and then the file
 * with sendfile. StopServing writes a byte to the pipe, which every wait then reports as Stopped.
 */
#include "server/Connections.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace korvane::server {

namespace {

// Turns a seconds-plus-microseconds time-out into poll's milliseconds, clamped to between zero and
// one day so the int cast cannot overflow: 5 s and 250000 µs give 5250, and a negative time gives
// 0, never poll's endless -1.
int Milliseconds(time_t seconds, time_t microseconds) {
    const long long ms = static_cast<long long>(seconds) * 1000 + microseconds / 1000;
    return static_cast<int>(std::clamp<long long>(ms, 0, 24LL * 3600 * 1000));
}

// For a family other than IPv4 or IPv6, `ip` becomes empty and `port` keeps its value.
void AddressOf(const sockaddr_storage& address, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        port = ntohs(in.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        port = ntohs(in6.sin6_port);
    }
    ip = text;
}

// Set and cleared by process_and_close_socket around its request loop, so it points at a live
// Connection only while requests are being answered.
thread_local Connection* t_current = nullptr;

// The address a content provider passes to DataSink::write for a planned file slice; never read.
const char kSliceToken = 0;

} // namespace

// One accepted socket, as httplib reads requests from it and writes answers to it. The socket is
// non-blocking: every read or write that cannot go ahead at once waits in a poll that also
// watches the server's stop signal.
class Connection final : public httplib::Stream {
public:
    // `wake` is the read end of the server's stop pipe; `readMs` and `writeMs` bound each single
    // wait, not a whole request or answer.
    Connection(int sock, int wake, int readMs, int writeMs)
        : m_sock(sock), m_wake(wake), m_readMs(readMs), m_writeMs(writeMs) {}

    // True when the next request's first bytes are there within `timeoutMs`.
    bool WaitForRequest(int timeoutMs) {
        // Bytes already buffered (a pipelined request) count as a start without polling.
        return m_begin < m_end || WaitFor(POLLIN, timeoutMs) == Wait::Ready;
    }

    bool is_readable() const override {
        return m_begin < m_end || WaitFor(POLLIN, m_readMs) == Wait::Ready;
    }
    // A write waits for room itself, bounded by the write time-out.
    bool is_writable() const override { return true; }

    // Serves buffered bytes first. Otherwise a caller asking for at least a buffer's worth gets a
    // recv straight into its memory, and a smaller read refills the 4096-byte buffer and then
    // copies from it. For example, asking for 10 bytes when 300 arrive leaves 290 buffered for
    // later reads.
    ssize_t read(char* ptr, size_t size) override {
        if (m_begin < m_end) {
            const std::size_t n = std::min(size, m_end - m_begin);
            std::memcpy(ptr, m_buffer + m_begin, n);
            m_begin += n;
            return static_cast<ssize_t>(n);
        }
        const bool direct = size >= sizeof m_buffer;
        for (;;) {
            const ssize_t n = direct ? ::recv(m_sock, ptr, size, 0)
                                     : ::recv(m_sock, m_buffer, sizeof m_buffer, 0);
            if (n >= 0) {
                // End of stream (0) returns at once and leaves the buffer empty.
                if (direct || n == 0) {
                    return n;
                }
                m_begin = 0;
                m_end = static_cast<std::size_t>(n);
                // The recursion cannot go deeper: the buffer now holds at least one byte.
                return read(ptr, size);
            }
            if (errno == EINTR) {
                continue;
            }
            // Only EAGAIN waits; a time-out, a stop or a poll failure ends the read with -1, as
            // any other recv error does.
            if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
                WaitFor(POLLIN, m_readMs) != Wait::Ready) {
                return -1;
            }
        }
    }

    ssize_t write(const char* ptr, size_t size) override {
        // The marker written by SendFileSlice: it is sent from the file only when a slice is
        // planned and its size matches prefix plus count. The plan is cleared either way, so a
        // marker without a new plan fails.
        if (ptr == &kSliceToken) {
            const bool sent =
                m_slice.planned && size == m_slice.prefix.size() + m_slice.count && SendSlice();
            m_slice = {};
            return sent ? static_cast<ssize_t>(size) : -1;
        }
        // The write after HoldNextWrite (an answer's headers) goes with MSG_MORE, so the kernel
        // keeps it back to share segments with the bytes that follow; m_corked remembers this for
        // Flush.
        const int more = m_holdNext ? MSG_MORE : 0;
        m_holdNext = false;
        m_corked = more != 0;
        return SendAll(ptr, size, more) ? static_cast<ssize_t>(size) : -1;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(m_sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            AddressOf(address, ip, port);
        }
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(m_sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            AddressOf(address, ip, port);
        }
    }
    socket_t socket() const override { return m_sock; }

    // The next write (an answer's headers) waits for the bytes that follow it.
    void HoldNextWrite() { m_holdNext = true; }

    // `prefix` is only a view: its bytes must stay alive until the marker write that follows.
    void PlanSlice(std::string_view prefix, int fd, off_t offset, std::size_t count) {
        m_slice = {true, prefix, fd, offset, count};
    }

    // Sends what a held write left waiting: an answer that wrote nothing after its headers (a
    // HEAD request, a file that turned out empty) must not keep them back.
    void Flush() {
        m_holdNext = false;
        if (m_corked) {
            const int on = 1;
            ::setsockopt(m_sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            m_corked = false;
        }
    }

private:
    enum class Wait { Ready, TimedOut, Stopped, Failed };

    Wait WaitFor(short events, int timeoutMs) const {
        pollfd fds[2] = {{m_sock, events, 0}, {m_wake, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, 2, timeoutMs);
            if (n > 0) {
                // When the socket and the pipe are both ready, Stopped wins, so a stop ends even a
                // wait that could go ahead.
                return fds[1].revents != 0 ? Wait::Stopped : Wait::Ready;
            }
            if (n == 0) {
                return Wait::TimedOut;
            }
            // After EINTR the poll starts again with the full time-out.
            if (errno != EINTR) {
                return Wait::Failed;
            }
        }
    }

    bool SendAll(const char* data, std::size_t size, int flags) {
        while (size > 0) {
            // MSG_NOSIGNAL keeps a peer's closed connection from raising SIGPIPE. A zero return
            // falls to the final branch and fails.
            const ssize_t n = ::send(m_sock, data, size, MSG_NOSIGNAL | flags);
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Each wait gets the whole write time-out, so a slow client that keeps taking
                // bytes is never cut off by a total.
                if (WaitFor(POLLOUT, m_writeMs) != Wait::Ready) {
                    return false;
                }
            } else {
                return false;
            }
        }
        return true;
    }

    bool SendSlice() {
        std::size_t left = m_slice.count;
        // With MSG_MORE while file bytes follow, the headers, prefix and first file bytes can
        // leave together.
        if (!SendAll(m_slice.prefix.data(), m_slice.prefix.size(), left > 0 ? MSG_MORE : 0)) {
            return false;
        }
        // The sendfile bytes that follow carry no MSG_MORE and push out whatever was held, so
        // Flush has nothing left to do.
        m_corked = false;
        off_t offset = m_slice.offset;
        while (left > 0) {
            // sendfile moves `offset` forward itself; `left` only counts down.
            const ssize_t n = ::sendfile(m_sock, m_slice.fd, &offset, left);
            if (n > 0) {
                left -= static_cast<std::size_t>(n);
            } else if (n == 0) {
                return false; // the file shrank under us: the client sees a short answer
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (WaitFor(POLLOUT, m_writeMs) != Wait::Ready) {
                    return false;
                }
            } else {
                return false;
            }
        }
        return true;
    }

    struct Slice {
        bool planned = false;
        std::string_view prefix;
        int fd = -1;
        off_t offset = 0;
        std::size_t count = 0;
    };

    int m_sock;
    int m_wake;
    int m_readMs;
    int m_writeMs;
    bool m_holdNext = false;
    bool m_corked = false;
    Slice m_slice;
    // Bytes m_begin up to m_end are received but not yet read.
    char m_buffer[4096];
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
};

Connection* CurrentConnection() {
    return t_current;
}

void PrepareFileAnswer(Connection& connection) {
    connection.HoldNextWrite();
}

bool SendFileSlice(Connection& connection, httplib::DataSink& sink, std::string_view prefix, int fd,
                   off_t offset, std::size_t count) {
    connection.PlanSlice(prefix, fd, offset, count);
    // The size must be prefix plus count, which Connection::write compares against the plan.
    return sink.write(&kSliceToken, prefix.size() + count);
}

ConnectionServer::ConnectionServer() {
    int fds[2];
    // Every Connection polls the read end; O_CLOEXEC keeps the pipe out of child processes. No
    // pipe means no server: the constructor throws.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    m_wake = fds[0];
    m_wakeWriter = fds[1];
}

ConnectionServer::~ConnectionServer() {
    ::close(m_wake);
    ::close(m_wakeWriter);
}

void ConnectionServer::StopServing() {
    // The byte is never read: the pipe stays readable, and every wait sees it.
    const char byte = 1;
    // Retried only on EINTR.
    while (::write(m_wakeWriter, &byte, 1) < 0 && errno == EINTR) {
    }
    stop();
}

bool ConnectionServer::process_and_close_socket(socket_t sock) {
    // sendfile has no flag that keeps a peer's closed connection from raising SIGPIPE: the
    // workers never take it (the write then fails with EPIPE), whatever the process does with it.
    thread_local const bool pipeSignalBlocked = [] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        return pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
    }();
    (void)pipeSignalBlocked;
    // Non-blocking, so recv and send never wait past the poll-bounded waits in Connection.
    const int flags = ::fcntl(sock, F_GETFL);
    bool served = false;
    // When the socket flags cannot be set, no request is served and the socket is closed,
    // returning false.
    if (flags >= 0 && ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0) {
        Connection connection(sock, m_wake, Milliseconds(read_timeout_sec_, read_timeout_usec_),
                              Milliseconds(write_timeout_sec_, write_timeout_usec_));
        t_current = &connection;
        const int keepAliveMs = Milliseconds(keep_alive_timeout_sec_, 0);
        // `left` counts down from keep_alive_max_count_, and `left == 1` tells process_request
        // that this is the last request. The loop ends at a keep-alive time-out, a stop, or once
        // the server's listening socket is no longer valid; a count of 0 serves nothing.
        for (std::size_t left = keep_alive_max_count_;
             left > 0 && svr_sock_ != INVALID_SOCKET && connection.WaitForRequest(keepAliveMs);
             --left) {
            bool closed = false;
            served = process_request(connection, left == 1, closed, nullptr);
            // After every answer, so headers held for a body that never came (HEAD, an empty file)
            // are not left waiting.
            connection.Flush();
            if (!served || closed) {
                break;
            }
        }
        // Cleared before the Connection leaves scope, so the thread-local never points at a
        // destroyed object.
        t_current = nullptr;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

} // namespace korvane::server
