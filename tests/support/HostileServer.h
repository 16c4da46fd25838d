#pragma once

// A misbehaving HTTP server on 127.0.0.1 for the tests, scripted byte by byte per path: it reads
// each request (headers and an announced body) and plays the path's script on the raw
// connection: bytes sent as they stand (status line and headers included, or not), pauses,
// silence until the server stops, and the close. One request per connection. What HTTP allows a
// server to do, and what a broken or hostile one does, can both be scripted.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

struct RawStep {
    enum class Kind { Send, Pause, Hold };
    Kind kind = Kind::Send;
    std::string bytes;                  // Send: sent as they stand
    std::chrono::milliseconds pause{0}; // Pause: before the next step
};

// The steps of one answer; the connection closes after the last.
using RawScript = std::vector<RawStep>;

inline RawStep Send(std::string bytes) {
    return {RawStep::Kind::Send, std::move(bytes), {}};
}
inline RawStep Pause(std::chrono::milliseconds pause) {
    return {RawStep::Kind::Pause, {}, pause};
}
// Sends nothing more, and keeps the connection open, until the server stops.
inline RawStep Hold() {
    return {RawStep::Kind::Hold, {}, {}};
}
// A whole HTTP/1.0 answer of status 200 that announces its length.
RawStep HttpAnswer(const std::string& body);
// `bytes` one at a time, `every` apart.
RawScript Drip(const std::string& bytes, std::chrono::milliseconds every);

class HostileServer {
public:
    HostileServer();
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    // Plays `script` to every request for `path` (exact match; 404 for other paths).
    void Script(const std::string& path, RawScript script);
    // Plays the script that `responder` makes from the request's body.
    void Script(const std::string& path,
                std::function<RawScript(const std::string& body)> responder);
    // Never reads the requests for any path: connections are accepted and left silent.
    void NeverRead() { m_neverRead = true; }

    std::string BaseUrl() const;
    // The bodies of the requests received for `path`, in order.
    std::vector<std::string> Bodies(const std::string& path) const;

    // Stops serving; held connections are closed. Called by the destructor.
    void Stop();

private:
    void Accept();
    void Serve(int fd);
    bool WaitUnlessStopping(std::chrono::milliseconds pause);

    int m_listen = -1;
    int m_port = 0;
    bool m_neverRead = false;
    mutable std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stopping = false;
    std::map<std::string, std::function<RawScript(const std::string&)>> m_scripts;
    std::map<std::string, std::vector<std::string>> m_bodies;
    std::vector<int> m_connections;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

} // namespace korvane::test
