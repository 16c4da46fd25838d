#pragma once

// An HTTP server on 127.0.0.1 for the tests: each test scripts its answers per path and reads back
// what the server received. Built on cpp-httplib, with TCP_NODELAY so exchanges take no detour
// through Nagle's algorithm.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace korvane::test {

// One part of a received multipart form.
struct ReceivedPart {
    std::string name;
    std::string filename;
    std::string content;
};

// One request as the server received it.
struct ReceivedRequest {
    std::string method;
    std::string path; // as sent on the request line (absolute form when it came through a proxy)
    std::multimap<std::string, std::string> headers;
    std::string body;
    std::vector<ReceivedPart> parts;

    // The first value of a header (case-insensitive name), or "" when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

// What the server answers to one request.
struct ScriptedAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // e.g. {"Set-Cookie", "s=1"}
    std::string body;
    std::string contentType = "application/octet-stream";
    // Send this many bytes of the body, then stall (send nothing more) until the server stops.
    std::ptrdiff_t stallAfter = -1;
    // Send this many bytes of the body, then drop the connection.
    std::ptrdiff_t dropAfter = -1;
    // Wait this long before answering at all.
    std::chrono::milliseconds delay{0};
    // Send the body in pieces of this many bytes with `chunkDelay` between them (0: at once).
    std::size_t chunkBytes = 0;
    std::chrono::milliseconds chunkDelay{0};
};

// An answer of status 200 with `body`.
inline ScriptedAnswer Body(std::string body) {
    ScriptedAnswer answer;
    answer.body = std::move(body);
    return answer;
}

using Responder = std::function<ScriptedAnswer(const ReceivedRequest&)>;

class TestHttpServer {
public:
    TestHttpServer();
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    // Answers every request for `path` (exact match) with `answer`.
    void Answer(const std::string& path, ScriptedAnswer answer);
    // Answers every request for `path` through `responder`.
    void Answer(const std::string& path, Responder responder);
    // Answers requests for paths no script names (default: 404 with an empty body).
    void AnswerOthers(Responder responder);

    int Port() const { return m_port; }
    // "http://127.0.0.1:PORT/"
    std::string BaseUrl() const;
    // "127.0.0.1:PORT", for use as a proxy address.
    std::string HostPort() const;

    std::vector<ReceivedRequest> Requests() const;
    void ClearRequests();

    // Stops serving; stalled answers are released. Called by the destructor.
    void Stop();

private:
    ScriptedAnswer Respond(const ReceivedRequest& request);

    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::map<std::string, Responder> m_scripts;
    Responder m_fallback;
    std::vector<ReceivedRequest> m_requests;
    std::shared_ptr<std::atomic<bool>> m_stopping;
};

} // namespace korvane::test
