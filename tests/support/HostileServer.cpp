/*
 * Runs a loopback HTTP test server: the constructor binds a free port and starts an acceptor
 * thread, and each accepted connection gets its own thread running Serve. Serve reads one request,
 * records its body under the path and plays that path's script of raw sends, pauses and holds.
 * m_mutex guards the scripts, bodies, open sockets, threads and the stopping flag, and m_stopped
 * wakes every pause or hold. Stop shuts the sockets before joining, so blocked recv and accept4
 * calls return.
 */
#include "tests/support/HostileServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace korvane::test {

RawStep HttpAnswer(const std::string& body) {
    return Send("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Each byte becomes a Send and then a Pause, so three bytes make six steps, and a pause follows
// even the last byte.
RawScript Drip(const std::string& bytes, std::chrono::milliseconds every) {
    RawScript steps;
    for (const char c : bytes) {
        steps.push_back(Send(std::string(1, c)));
        steps.push_back(Pause(every));
    }
    return steps;
}

HostileServer::HostileServer() {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed port lets bind pick a free one, which getsockname reads back into address; any
    // failure throws before a thread starts.
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(m_listen, 64) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("hostile server: cannot listen on 127.0.0.1");
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
}

HostileServer::~HostileServer() {
    Stop();
}

void HostileServer::Script(const std::string& path, RawScript script) {
    Script(path, [script](const std::string&) { return script; });
}

void HostileServer::Script(const std::string& path,
                           std::function<RawScript(const std::string& body)> responder) {
    std::lock_guard lock(m_mutex);
    m_scripts[path] = std::move(responder);
}

std::string HostileServer::BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/";
}

std::vector<std::string> HostileServer::Bodies(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_bodies.find(path);
    return it == m_bodies.end() ? std::vector<std::string>{} : it->second;
}

void HostileServer::Stop() {
    {
        std::lock_guard lock(m_mutex);
        // A second call, such as the destructor after an explicit Stop, returns at once so no
        // thread is joined twice.
        if (m_stopping) {
            return;
        }
        m_stopping = true;
        // Shutting a socket makes Serve's recv see end of stream; closing it is left to that
        // thread's finish, which also drops the fd from the list.
        for (const int fd : m_connections) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    m_stopped.notify_all();
    ::shutdown(m_listen, SHUT_RDWR);
    // The acceptor is joined first because it appends to m_threads until it sees m_stopping.
    m_acceptor.join();
    ::close(m_listen);
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

bool HostileServer::WaitUnlessStopping(std::chrono::milliseconds pause) {
    std::unique_lock lock(m_mutex);
    // True when the whole pause passed; false as soon as Stop set m_stopping, which callers take
    // as the cue to close.
    return !m_stopped.wait_for(lock, pause, [this] { return m_stopping; });
}

void HostileServer::Accept() {
    for (;;) {
        // The lock is taken after accept4 returns, so a connection accepted while Stop runs is
        // closed instead of served.
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        if (fd < 0) {
            continue;
        }
        m_connections.push_back(fd);
        m_threads.emplace_back([this, fd] { Serve(fd); });
    }
}

void HostileServer::Serve(int fd) {
    const auto finish = [this, fd] {
        std::lock_guard lock(m_mutex);
        m_connections.erase(std::find(m_connections.begin(), m_connections.end(), fd));
        ::close(fd);
    };
    if (m_neverRead) {
        WaitUnlessStopping(std::chrono::hours(1));
        return finish();
    }
    // The request: headers up to the blank line, then the body its length announces.
    std::string request;
    std::size_t headerEnd = std::string::npos;
    std::size_t wanted = 0;
    char buffer[16384];
    for (;;) {
        // Done once the headers, the four-byte blank line and the announced body are in: headers
        // ending at 100 with Content-Length 10 need 114 bytes.
        if (headerEnd != std::string::npos && request.size() >= headerEnd + 4 + wanted) {
            break;
        }
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) {
            return finish();
        }
        request.append(buffer, static_cast<std::size_t>(count));
        if (headerEnd == std::string::npos &&
            (headerEnd = request.find("\r\n\r\n")) != std::string::npos) {
            std::string headers = request.substr(0, headerEnd);
            std::transform(headers.begin(), headers.end(), headers.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // Matching after a CRLF skips the request line; 17 is that text's length, so stoul
            // starts right after the colon and skips the spaces.
            const std::size_t length = headers.find("\r\ncontent-length:");
            if (length != std::string::npos) {
                wanted = std::stoul(headers.substr(length + 17));
            }
        }
    }
    // The path is the request line's second word without its query: "POST /up?x=1 HTTP/1.0" gives
    // "/up".
    const std::size_t pathStart = request.find(' ') + 1;
    std::string path = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
    path = path.substr(0, path.find('?'));
    const std::string body = request.substr(headerEnd + 4, wanted);
    std::function<RawScript(const std::string&)> responder;
    {
        std::lock_guard lock(m_mutex);
        // The body is recorded before any answer, so Bodies sees it even when the script holds.
        m_bodies[path].push_back(body);
        if (const auto it = m_scripts.find(path); it != m_scripts.end()) {
            // The responder is copied so it runs outside the lock.
            responder = it->second;
        }
    }
    const RawScript script =
        responder ? responder(body)
                  : RawScript{Send("HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n")};
    for (const RawStep& step : script) {
        switch (step.kind) {
        case RawStep::Kind::Send:
            // MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE.
            if (::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) {
                return finish();
            }
            break;
        case RawStep::Kind::Pause:
            if (!WaitUnlessStopping(step.pause)) {
                return finish();
            }
            break;
        case RawStep::Kind::Hold:
            WaitUnlessStopping(std::chrono::hours(1));
            return finish();
        }
    }
    finish();
}

} // namespace korvane::test
