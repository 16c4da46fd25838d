/*
 * Keeps sessions in an ordered map keyed by a random id, each with an expiry time that moves
 * forward on every lookup. Every public member takes m_mutex, and Live and Purge expect the caller
 * to hold it. Create and Count purge expired entries each time, while Find and Update, through
 * Live, purge at most once per kPurgeInterval, or per lifetime when that is shorter. The clock can
 * be passed in, so expiry can follow a clock the caller controls.
 */
#include "server/SessionStore.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <vector>

namespace korvane::server {

namespace {

// How often a use of the store looks for expired sessions: each look goes through all of them.
constexpr std::chrono::seconds kPurgeInterval{10};

} // namespace

// With no clock given, the steady clock is used, so changes to wall time do not move expiry.
SessionStore::SessionStore(std::chrono::seconds lifetime, Clock clock)
    : m_lifetime(lifetime), m_clock(std::move(clock)) {
    if (!m_clock) {
        m_clock = [] { return std::chrono::steady_clock::now(); };
    }
}

// Two digits per byte, so 16 bytes give 32 digits; a failure of RAND_bytes gives the empty string.
std::string RandomHex(std::size_t bytes) {
    std::vector<unsigned char> random(bytes);
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        return {};
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : random) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text;
}

std::string SessionStore::Create(Session session) {
    // An empty id means the random source failed, and nothing is stored.
    const std::string id = RandomHex(16);
    if (id.empty()) {
        return {};
    }
    std::lock_guard lock(m_mutex);
    const auto now = m_clock();
    // Purging first means the capacity check counts only live sessions. If the store is still
    // full, the entry with the earliest expiry, the one least recently used, is dropped.
    Purge(now, true);
    if (m_sessions.size() >= kMaxSessions) {
        m_sessions.erase(std::min_element(
            m_sessions.begin(), m_sessions.end(),
            [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; }));
    }
    m_sessions[id] = Entry{std::move(session), now + m_lifetime};
    return id;
}

// Each successful lookup renews the session: with a 600 s lifetime, a use at 100 s moves its
// expiry to 700 s.
std::map<std::string, SessionStore::Entry>::iterator SessionStore::Live(const std::string& id) {
    const auto now = m_clock();
    // Expired sessions would otherwise hold their lists until the next session starts.
    Purge(now, false);
    auto it = m_sessions.find(id);
    if (it == m_sessions.end()) {
        return it;
    }
    // A session can outlive a throttled purge, so it is checked here as well; expiry equal to now
    // counts as expired.
    if (it->second.expires <= now) {
        m_sessions.erase(it);
        return m_sessions.end();
    }
    it->second.expires = now + m_lifetime;
    return it;
}

std::optional<Session> SessionStore::Find(const std::string& id) {
    std::lock_guard lock(m_mutex);
    auto it = Live(id);
    if (it == m_sessions.end()) {
        return std::nullopt;
    }
    // A copy, so the caller can use it after the lock is released; the file list stays shared
    // through its shared_ptr.
    return it->second.session;
}

bool SessionStore::Update(const std::string& id, const std::function<void(Session&)>& change) {
    std::lock_guard lock(m_mutex);
    auto it = Live(id);
    if (it == m_sessions.end()) {
        return false;
    }
    // `change` runs while the store's lock is held, so it must not call back into the store:
    // std::mutex is not recursive.
    change(it->second.session);
    return true;
}

void SessionStore::Remove(const std::string& id) {
    std::lock_guard lock(m_mutex);
    m_sessions.erase(id);
}

std::size_t SessionStore::Count() {
    std::lock_guard lock(m_mutex);
    Purge(m_clock(), true);
    return m_sessions.size();
}

// The next purge falls due at now + min(lifetime, 10 s); with a 5 s lifetime that is every 5 s.
void SessionStore::Purge(std::chrono::steady_clock::time_point now, bool always) {
    if (!always && now < m_nextPurge) {
        return;
    }
    std::erase_if(m_sessions, [now](const auto& entry) { return entry.second.expires <= now; });
    m_nextPurge = now + std::min<std::chrono::steady_clock::duration>(m_lifetime, kPurgeInterval);
}

// Items are split on ';' with leading spaces removed, and the first one named exactly
// kSessionCookie wins: "a=1; korvane_session=ab" gives "ab". The value is neither trimmed nor
// checked.
std::string SessionIdFromCookies(std::string_view header) {
    while (!header.empty()) {
        const std::size_t end = header.find(';');
        std::string_view item = header.substr(0, end);
        header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        const std::size_t equals = item.find('=');
        if (equals != std::string_view::npos && item.substr(0, equals) == kSessionCookie) {
            return std::string(item.substr(equals + 1));
        }
    }
    return {};
}

} // namespace korvane::server
