#include "net/ProxyDiscovery.h"

#include "net/Settings.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace korvane {

namespace {

std::mutex g_sourcesMutex;
std::shared_ptr<ProxySources> g_sources;

std::shared_ptr<ProxySources> ActiveSources() {
    std::lock_guard lock(g_sourcesMutex);
    if (!g_sources) {
        g_sources = SystemProxySources();
    }
    return g_sources;
}

std::uint32_t Word(std::span<const unsigned char> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerText(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
    return lower;
}

// The host of a URL, in lower case, without user information, port or brackets.
std::string HostOf(std::string_view url) {
    const std::size_t scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        rest = rest.substr(at + 1);
    }
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        return LowerText(rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
    }
    return LowerText(rest.substr(0, rest.find(':')));
}

// True when an entry of a no_proxy list covers `host`: "*", the host itself, or a domain of it
// (with or without a leading dot). A port after the entry is ignored.
bool NoProxyCovers(std::string_view list, const std::string& host) {
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find_first_of(", \t", start);
        if (end == std::string_view::npos) {
            end = list.size();
        }
        std::string entry = LowerText(list.substr(start, end - start));
        start = end + 1;
        if (entry.empty()) {
            continue;
        }
        if (entry == "*") {
            return true;
        }
        if (entry.front() == '[') {
            entry = entry.substr(1, entry.find(']') - 1);
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            entry.resize(entry.find(':'));
        }
        if (entry.front() == '.') {
            entry.erase(0, 1);
        }
        if (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                              host[host.size() - entry.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

std::u16string LowerScheme(std::u16string_view scheme) {
    std::u16string lower;
    for (char16_t c : scheme) {
        lower += c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    }
    return lower;
}

} // namespace

bool DiscoverProxy(ProxySources& sources, std::string_view url, std::u16string& proxy) {
    std::u16string result;
    if (const std::optional<UserProxySettings> user = sources.UserSettings()) {
        // A proxy the user named is taken even when automatic configuration is also on; an empty
        // one skips automatic configuration and leaves the machine-wide sources to answer.
        if (user->proxy) {
            result = *user->proxy;
        } else if (user->autoDetect || !user->configUrl.empty()) {
            // With both asked for, only automatic detection is tried.
            result = sources.AutoConfigProxy(
                user->autoDetect, user->autoDetect ? std::u16string_view() : user->configUrl, url);
        }
    }
    if (result.empty()) {
        result = sources.DefaultProxy(url);
    }
    if (result.empty()) {
        result = sources.StoredProxy();
    }
    if (result.empty()) {
        return false;
    }
    proxy = std::move(result);
    return true;
}

bool DiscoverProxy(std::u16string& proxy) {
    const std::shared_ptr<ProxySources> sources = ActiveSources();
    return DiscoverProxy(*sources, ActiveSettings().serverUrl, proxy);
}

void SetProxySources(std::shared_ptr<ProxySources> sources) {
    std::lock_guard lock(g_sourcesMutex);
    g_sources = std::move(sources);
}

std::optional<std::u16string> ParseWinHttpSettings(std::span<const unsigned char> value,
                                                   bool wow64Layout) {
    constexpr std::uint32_t kProxyConfigured = 2;
    constexpr std::uint32_t kMaxProxyBytes = 1024;
    if (value.size() < 20) {
        return std::nullopt;
    }
    const std::uint32_t length = Word(value, 12);
    if (Word(value, 0) != (wow64Layout ? 40u : 24u) || Word(value, 4) != 0 ||
        (Word(value, 8) & kProxyConfigured) == 0 || length >= kMaxProxyBytes ||
        16 + static_cast<std::size_t>(length) > value.size()) {
        return std::nullopt;
    }
    // One byte per character, each kept as the UTF-16 unit of the same value: the stored text
    // is not in any code page the program could name.
    std::u16string proxy;
    for (std::size_t i = 0; i < length; ++i) {
        proxy += static_cast<char16_t>(value[16 + i]);
    }
    return proxy;
}

std::u16string
EnvironmentProxy(const std::function<std::optional<std::string>(const char*)>& lookup,
                 std::string_view url) {
    std::string proxy;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (std::optional<std::string> value = lookup(name); value && !value->empty()) {
            proxy = std::move(*value);
            break;
        }
    }
    if (proxy.empty()) {
        return {};
    }
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (std::optional<std::string> value = lookup(name); value && !value->empty()) {
            if (NoProxyCovers(*value, HostOf(url))) {
                return {};
            }
            break;
        }
    }
    // Proxy addresses are plain ASCII; anything else is kept byte for byte.
    return std::u16string(proxy.begin(), proxy.end());
}

std::u16string SingleProxy(std::u16string_view text) {
    std::vector<std::u16string_view> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of(u"; \t\r\n", start);
        if (end == std::u16string_view::npos) {
            end = text.size();
        }
        if (end > start) {
            entries.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    if (entries.empty() || (entries.size() == 1 && entries.front().find(u'=') == text.npos)) {
        return std::u16string(text);
    }
    // An entry without a scheme serves every protocol, plain HTTP among them.
    for (std::u16string_view entry : entries) {
        const std::size_t equals = entry.find(u'=');
        if (equals == entry.npos) {
            return std::u16string(entry);
        }
        if (LowerScheme(entry.substr(0, equals)) == u"http") {
            return std::u16string(entry.substr(equals + 1));
        }
    }
    const std::u16string_view first = entries.front();
    const std::size_t equals = first.find(u'=');
    // Windows' "socks=" names a SOCKS 4 proxy; libcurl needs to be told so.
    const std::u16string prefix =
        LowerScheme(first.substr(0, equals)) == u"socks" ? u"socks4://" : u"";
    return prefix + std::u16string(first.substr(equals + 1));
}

} // namespace korvane
