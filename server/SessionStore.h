#pragma once

// Sessions tie an updater's later requests to its update request: the updater keeps the cookie
// set on the update answer and sends it back on the same transfer. A session holds the device,
// the files of the list that device received (so an index sent to the get script means an entry
// of that list, whatever has changed in the distribution since), and the log folder named last.
// Sessions end a fixed time after their last use, and are let go at a later use of the store.

#include "server/Distribution.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::server {

inline constexpr std::string_view kSessionCookie = "korvane_session";

// `bytes` random bytes from OpenSSL as lower-case hexadecimal; empty when none can be had.
std::string RandomHex(std::size_t bytes);

struct Session {
    std::string serial;
    std::shared_ptr<const ListedFiles> files; // null until a file list was answered
    std::string logFolder;                    // "/"-separated, empty for the top folder
    bool logFolderRefused = false; // the last folder request was refused: no upload lands
};

class SessionStore {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // At most this many sessions live at once; a new one then displaces the oldest.
    static constexpr std::size_t kMaxSessions = 10000;

    explicit SessionStore(std::chrono::seconds lifetime, Clock clock = nullptr);

    // Starts a session; its id (32 random hexadecimal digits), or empty when the random source
    // fails.
    std::string Create(Session session);
    // A copy of the live session, which counts as a use; none when it is unknown or expired.
    std::optional<Session> Find(const std::string& id);
    // Changes the live session through `change`; false when it is unknown or expired.
    bool Update(const std::string& id, const std::function<void(Session&)>& change);
    void Remove(const std::string& id);
    std::size_t Count();

    std::chrono::seconds Lifetime() const { return m_lifetime; }

private:
    struct Entry {
        Session session;
        std::chrono::steady_clock::time_point expires;
    };
    std::map<std::string, Entry>::iterator Live(const std::string& id);
    // Lets go of the expired sessions: always when `always`, else at most every few seconds.
    void Purge(std::chrono::steady_clock::time_point now, bool always);

    std::chrono::seconds m_lifetime;
    Clock m_clock;
    std::mutex m_mutex;
    std::map<std::string, Entry> m_sessions;
    std::chrono::steady_clock::time_point m_nextPurge{};
};

// The value of the session cookie in a Cookie header; empty when it is absent.
std::string SessionIdFromCookies(std::string_view cookieHeader);

} // namespace korvane::server
