#pragma once

// The proxy the computer's settings prescribe for the update server. Asked once per operation,
// before its first request; the answer goes to each of the operation's transfers.
//
// Four sources are asked in a fixed order and the first non-empty answer wins:
//   1. the user's own proxy settings (Windows: the user's WinHTTP settings; Linux: the manual
//      proxy of GNOME's or KDE's settings);
//   2. automatic configuration as those settings request it (WPAD, or a PAC file), evaluated for
//      the server's base URL (Windows: WinHTTP; Linux: libproxy);
//   3. the machine-wide default (Windows: WinHTTP's default proxy; Linux: the process's
//      http_proxy, HTTP_PROXY and all_proxy, honouring no_proxy);
//   4. the stored machine-wide setting (Windows: the registry's "WinHttpSettings"; nothing
//      elsewhere).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// True with the proxy text in `proxy` (a host and port, or a list of them, as the source gives
// it) when a source names one; false with `proxy` unchanged when none does. Never shows anything
// and never fails an operation; may be called on any thread.
bool DiscoverProxy(std::u16string& proxy);

// What the user's own settings say.
struct UserProxySettings {
    std::optional<std::u16string> proxy; // set (even empty) when the settings name a proxy text
    bool autoDetect = false;             // find the configuration by WPAD
    std::u16string configUrl;            // the PAC file's address; empty when none
};

// The four sources, one answer each; an empty text is no answer.
class ProxySources {
public:
    virtual ~ProxySources() = default;
    // The user's settings; nullopt when they cannot be read.
    virtual std::optional<UserProxySettings> UserSettings() = 0;
    // The proxy automatic configuration gives for `url` (WPAD when `autoDetect`, else the PAC
    // file at `configUrl`).
    virtual std::u16string AutoConfigProxy(bool autoDetect, std::u16string_view configUrl,
                                           std::string_view url) = 0;
    // The machine-wide default proxy for `url`.
    virtual std::u16string DefaultProxy(std::string_view url) = 0;
    // The stored machine-wide setting.
    virtual std::u16string StoredProxy() = 0;
};

// Asks `sources` in their order for `url`; the same contract as DiscoverProxy.
bool DiscoverProxy(ProxySources& sources, std::string_view url, std::u16string& proxy);

// The computer's own sources.
std::shared_ptr<ProxySources> SystemProxySources();
// Replaces the sources DiscoverProxy asks (null: the computer's own again). Call before any
// worker runs; tests give each source its answer here.
void SetProxySources(std::shared_ptr<ProxySources> sources);

// The proxy text of a stored "WinHttpSettings" value, or nullopt when the value names none or is
// malformed. `wow64Layout`: the program is a 32-bit process on 64-bit Windows (header word 40
// instead of 24). Each byte of the text becomes one UTF-16 unit of the same value.
std::optional<std::u16string> ParseWinHttpSettings(std::span<const unsigned char> value,
                                                   bool wow64Layout);

#ifdef _WIN32
// The registry's "WinHttpSettings" proxy; false (and `proxy` unchanged) where there is none.
bool ReadWinHttpSettingsProxy(std::u16string& proxy);
#endif

// The environment's proxy for `url`: http_proxy, else HTTP_PROXY, else all_proxy (ALL_PROXY),
// none when no_proxy (NO_PROXY) covers the URL's host. `lookup` reads one variable.
std::u16string
EnvironmentProxy(const std::function<std::optional<std::string>(const char*)>& lookup,
                 std::string_view url);

// The one proxy libcurl is given from a source's text: a list ("p1:8080;p2:8080" or
// "http=p1:80;https=p2:443") gives its entry for plain HTTP, else its first entry; a single proxy
// passes unchanged.
std::u16string SingleProxy(std::u16string_view text);

} // namespace korvane
