#pragma once

// How korvane-server holds its connections. httplib's own loop wakes every idle kept-alive
// connection about ninety times a second (a 10 ms poll, then a 1 ms sleep) and sends a file by
// copying it through a buffer; with many devices connected, most of them idle between two
// downloads, those wake-ups cost more than the answers. ConnectionServer keeps httplib's request
// parsing, routing and answers, and replaces the loop around them:
//
// - between requests a connection sleeps in one poll until its next request, its keep-alive time
//   or Stop, whichever comes first;
// - reads and writes wait only when the socket cannot take them, each wait bounded by the read or
//   write time-out;
// - an answer that streams a file (SendFileSlice) goes from the page cache to the socket with
//   sendfile, the answer's headers and prefix in the same segments.

#include <httplib.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace korvane::server {

class ConnectionServer : public httplib::Server {
public:
    ConnectionServer();
    ~ConnectionServer() override;
    ConnectionServer(const ConnectionServer&) = delete;
    ConnectionServer& operator=(const ConnectionServer&) = delete;

    // Stops listening and wakes every connection that is waiting, so that the workers end at
    // once. Use this instead of httplib::Server::stop.
    void StopServing();

private:
    bool process_and_close_socket(socket_t sock) override;

    int m_wake = -1; // readable once StopServing was called
    int m_wakeWriter = -1;
};

// The connection whose request this thread is answering; null outside an answer, or when the
// server is not a ConnectionServer.
class Connection;
Connection* CurrentConnection();

// Streams `prefix` and then `count` bytes of `fd` from `offset` on the current connection,
// straight from the file, when the answer's content provider calls it with the `wanted` bytes
// httplib asks for: answers what the provider answers (false ends the connection). Call
// PrepareFileAnswer from the handler first, so that the headers wait for the first bytes.
bool SendFileSlice(Connection& connection, httplib::DataSink& sink, std::string_view prefix, int fd,
                   off_t offset, std::size_t count);
void PrepareFileAnswer(Connection& connection);

} // namespace korvane::server
