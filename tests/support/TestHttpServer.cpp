/*
 * Runs a cpp-httplib server on a background thread with one handler for GET, POST and PUT on any
 * path. The handler logs each request, takes the answer from the script for its exact path or from
 * the fallback, and sends it whole or through a content provider that can chunk, pause, stall or
 * stop partway. A shared stop flag lets Stop cut every scripted wait short.
 */
#include "tests/support/TestHttpServer.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <stdexcept>

namespace korvane::test {

namespace {

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Sleeps in small steps so that a stopping server is never held up by a scripted wait.
void WaitUnlessStopping(const std::atomic<bool>& stopping, std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    // Polls every 5 ms, so a raised stop flag ends the wait within about one step.
    while (!stopping.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

std::string ReceivedRequest::Header(const std::string& name) const {
    // Headers are scanned in the multimap's key order, so "first" means the first case-insensitive
    // match in that order.
    for (const auto& [key, value] : headers) {
        if (SameName(key, name)) {
            return value;
        }
    }
    return {};
}

bool ReceivedRequest::HasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& header) { return SameName(header.first, name); });
}

TestHttpServer::TestHttpServer()
    : m_server(std::make_unique<httplib::Server>()),
      m_stopping(std::make_shared<std::atomic<bool>>(false)) {
    m_server->set_tcp_nodelay(true);

    auto handle = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader* reader) {
        ReceivedRequest received;
        received.method = req.method;
        received.path = req.path;
        for (const auto& header : req.headers) {
            received.headers.insert(header);
        }
        if (reader != nullptr) {
            if (req.is_multipart_form_data()) {
                (*reader)(
                    [&](const httplib::MultipartFormData& part) {
                        // Each part header starts a new part and the content callback appends to
                        // the latest one, so parts keep their order.
                        received.parts.push_back({part.name, part.filename, {}});
                        return true;
                    },
                    [&](const char* data, size_t length) {
                        received.parts.back().content.append(data, length);
                        return true;
                    });
            } else {
                (*reader)([&](const char* data, size_t length) {
                    received.body.append(data, length);
                    return true;
                });
            }
        }
        {
            std::lock_guard lock(m_mutex);
            // The request is logged before the answer is built or delayed, so Requests sees it
            // even when the answer stalls.
            m_requests.push_back(received);
        }
        ScriptedAnswer answer = Respond(received);
        WaitUnlessStopping(*m_stopping, answer.delay);
        res.status = answer.status;
        for (const auto& [name, value] : answer.headers) {
            res.set_header(name, value);
        }
        // When both are set, stallAfter wins over dropAfter; either one gives the number of body
        // bytes to send before stopping.
        std::ptrdiff_t cut = answer.stallAfter >= 0 ? answer.stallAfter : answer.dropAfter;
        // With no cut and no chunking, the body goes out in one piece with its real length.
        if (cut < 0 && answer.chunkBytes == 0) {
            res.set_content(answer.body, answer.contentType);
            return;
        }
        if (cut < 0) {
            cut = static_cast<std::ptrdiff_t>(answer.body.size());
        }
        const std::size_t chunk = answer.chunkBytes == 0 ? SIZE_MAX : answer.chunkBytes;
        const auto pause = answer.chunkDelay;
        // Announce the whole length, send `cut` bytes, then stall or drop the connection.
        auto body = std::make_shared<std::string>(std::move(answer.body));
        const bool stall = answer.stallAfter >= 0;
        // The body and the stop flag are shared into the provider because it runs after this
        // handler has returned.
        auto stopping = m_stopping;
        res.set_content_provider(
            body->size(), answer.contentType,
            [body, cut, stall, stopping, chunk, pause](size_t offset, size_t length,
                                                       httplib::DataSink& sink) {
                // Example: a 10-byte body with dropAfter 4 announces 10 bytes and writes 4; the
                // next call (offset 4) returns false, so the connection ends short of the
                // announced length. With chunkBytes 3 and no cut, 7 bytes go out as 3, 3 and 1,
                // with chunkDelay before the second and third pieces.
                const auto limit = static_cast<size_t>(cut);
                if (offset < limit) {
                    if (offset > 0) {
                        WaitUnlessStopping(*stopping, pause);
                    }
                    sink.write(body->data() + offset, std::min({length, limit - offset, chunk}));
                    return !stopping->load();
                }
                if (stall) {
                    // A stall holds the connection open until Stop raises the flag or an hour
                    // passes.
                    WaitUnlessStopping(*stopping, std::chrono::hours(1));
                }
                return false;
            });
    };

    const char* everything = ".*";
    m_server->Get(everything, [handle](const httplib::Request& req, httplib::Response& res) {
        handle(req, res, nullptr);
    });
    auto withBody = [handle](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) { handle(req, res, &reader); };
    m_server->Post(everything, withBody);
    m_server->Put(everything, withBody);

    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0) {
        throw std::runtime_error("test server: cannot bind to 127.0.0.1");
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Waits for the listener so that requests made right after construction are accepted.
    while (!m_server->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TestHttpServer::~TestHttpServer() {
    Stop();
}

void TestHttpServer::Stop() {
    // The flag is raised first so that handlers in a scripted wait return within one poll step; a
    // second call finds the thread already joined and only sets the flag again.
    m_stopping->store(true);
    if (m_thread.joinable()) {
        m_server->stop();
        m_thread.join();
    }
}

void TestHttpServer::Answer(const std::string& path, ScriptedAnswer answer) {
    Answer(path, [answer](const ReceivedRequest&) { return answer; });
}

void TestHttpServer::Answer(const std::string& path, Responder responder) {
    std::lock_guard lock(m_mutex);
    m_scripts[path] = std::move(responder);
}

void TestHttpServer::AnswerOthers(Responder responder) {
    std::lock_guard lock(m_mutex);
    m_fallback = std::move(responder);
}

ScriptedAnswer TestHttpServer::Respond(const ReceivedRequest& request) {
    Responder responder;
    {
        // The responder is copied under the lock and called outside it, so a responder may itself
        // call Requests or Answer without deadlocking on the non-recursive mutex.
        std::lock_guard lock(m_mutex);
        auto it = m_scripts.find(request.path);
        if (it != m_scripts.end()) {
            responder = it->second;
        } else {
            responder = m_fallback;
        }
    }
    if (!responder) {
        ScriptedAnswer notFound;
        notFound.status = 404;
        return notFound;
    }
    return responder(request);
}

std::string TestHttpServer::BaseUrl() const {
    return "http://" + HostPort() + "/";
}

std::string TestHttpServer::HostPort() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

std::vector<ReceivedRequest> TestHttpServer::Requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void TestHttpServer::ClearRequests() {
    std::lock_guard lock(m_mutex);
    m_requests.clear();
}

} // namespace korvane::test
