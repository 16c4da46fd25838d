#pragma once

// The server's activity log: whole lines, one writer at a time, nowhere when there is no stream.
// Nothing that reaches it carries a password or a request body.

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace korvane::server {

class ServerLog {
public:
    explicit ServerLog(std::ostream* out = nullptr) : m_out(out) {}

    void Line(std::string_view text) {
        if (m_out == nullptr) {
            return;
        }
        // Text from requests (a serial number, a file name) may carry line ends or other control
        // characters: written as \xNN, they cannot forge or hide a line of the log.
        std::string line;
        line.reserve(text.size());
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F) {
                static constexpr char kHex[] = "0123456789abcdef";
                line += "\\x";
                line += kHex[byte >> 4];
                line += kHex[byte & 0x0F];
            } else {
                line += c;
            }
        }
        std::lock_guard lock(m_mutex);
        *m_out << line << '\n' << std::flush;
    }

private:
    std::ostream* m_out;
    std::mutex m_mutex;
};

} // namespace korvane::server
