#pragma once

// The server's activity log: whole lines, one writer at a time, nowhere when there is no stream.
// Nothing that reaches it carries a password or a request body.

#include <mutex>
#include <ostream>
#include <string_view>

namespace korvane::server {

class ServerLog {
public:
    explicit ServerLog(std::ostream* out = nullptr) : m_out(out) {}

    void Line(std::string_view text) {
        if (m_out == nullptr) {
            return;
        }
        std::lock_guard lock(m_mutex);
        *m_out << text << '\n' << std::flush;
    }

private:
    std::ostream* m_out;
    std::mutex m_mutex;
};

} // namespace korvane::server
