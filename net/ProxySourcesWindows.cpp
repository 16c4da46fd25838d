// The proxy sources of Windows: the user's WinHTTP settings, WinHTTP's automatic configuration,
// WinHTTP's machine-wide default, and the "WinHttpSettings" registry value.

#include "net/ProxyDiscovery.h"

#include "text/Utf.h"

#include <windows.h>
#include <winhttp.h>

#include <vector>

namespace korvane {

namespace {

// Takes a text WinHTTP returned and releases it.
std::optional<std::u16string> Take(LPWSTR text) {
    // Null means WinHTTP gave no string for that field, so the result is empty and nothing is
    // freed.
    if (text == nullptr) {
        return std::nullopt;
    }
    // The copy is made before GlobalFree because WinHTTP allocates these strings and leaves
    // freeing them to the caller; the cast relies on wchar_t being 16-bit on Windows.
    std::u16string copy(reinterpret_cast<const char16_t*>(text));
    GlobalFree(text);
    return copy;
}

class WindowsProxySources : public ProxySources {
public:
    // When the user's settings cannot be read this returns nullopt rather than settings with every
    // field empty.
    std::optional<UserProxySettings> UserSettings() override {
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
        if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
            return std::nullopt;
        }
        UserProxySettings user;
        user.proxy = Take(config.lpszProxy);
        user.autoDetect = config.fAutoDetect == TRUE;
        // A missing auto-config URL becomes an empty string; the bypass list that follows is taken
        // only so that its memory is released.
        user.configUrl = Take(config.lpszAutoConfigUrl).value_or(u"");
        (void)Take(config.lpszProxyBypass);
        return user;
    }

    std::u16string AutoConfigProxy(bool autoDetect, std::u16string_view configUrl,
                                   std::string_view url) override {
        // The session exists only for this lookup and is closed before returning; failing to open
        // it gives an empty proxy, the same as a lookup that finds none.
        HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (session == nullptr) {
            return {};
        }
        // The copy lives in a named local so its buffer outlives the WinHttpGetProxyForUrl call
        // that reads options.lpszAutoConfigUrl.
        const std::u16string script(configUrl);
        WINHTTP_AUTOPROXY_OPTIONS options{};
        // With autoDetect set, configUrl is ignored and the script is located through DHCP and
        // DNS; only without it is the given URL used.
        if (autoDetect) {
            options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
            options.dwAutoDetectFlags =
                WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        } else {
            options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = reinterpret_cast<LPCWSTR>(script.c_str());
        }
        // The script download does not log on with the user's credentials when a server asks for
        // them.
        options.fAutoLogonIfChallenged = FALSE;
        // The target arrives as UTF-8, while WinHTTP takes UTF-16.
        const std::u16string target = Utf8ToUtf16(url);
        WINHTTP_PROXY_INFO info{};
        std::u16string proxy;
        if (WinHttpGetProxyForUrl(session, reinterpret_cast<LPCWSTR>(target.c_str()), &options,
                                  &info)) {
            proxy = Take(info.lpszProxy).value_or(u"");
            (void)Take(info.lpszProxyBypass);
        }
        WinHttpCloseHandle(session);
        return proxy;
    }

    // The URL is unused: the machine-wide default is the same for every target.
    std::u16string DefaultProxy(std::string_view /*url*/) override {
        WINHTTP_PROXY_INFO info{};
        if (!WinHttpGetDefaultProxyConfiguration(&info)) {
            return {};
        }
        std::u16string proxy = Take(info.lpszProxy).value_or(u"");
        (void)Take(info.lpszProxyBypass);
        return proxy;
    }

    std::u16string StoredProxy() override {
        std::u16string proxy;
        // A value that is missing or cannot be parsed gives the empty string.
        return ReadWinHttpSettingsProxy(proxy) ? proxy : std::u16string();
    }
};

// True for a 32-bit process on 64-bit Windows; the function is looked up at run time because
// old systems lack it.
bool RunsUnderWow64() {
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    // GetModuleHandleW neither loads the module nor adds a reference, so no FreeLibrary is needed.
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    if (kernel == nullptr) {
        return false;
    }
    auto isWow64 = reinterpret_cast<IsWow64ProcessFn>(GetProcAddress(kernel, "IsWow64Process"));
    BOOL wow64 = FALSE;
    // Without the function, or when the call fails, the process counts as not running under WOW64.
    return isWow64 != nullptr && isWow64(GetCurrentProcess(), &wow64) && wow64 == TRUE;
}

} // namespace

std::shared_ptr<ProxySources> SystemProxySources() {
    return std::make_shared<WindowsProxySources>();
}

bool ReadWinHttpSettingsProxy(std::u16string& proxy) {
    const bool wow64 = RunsUnderWow64();
    HKEY key = nullptr;
    // Under WOW64, KEY_WOW64_64KEY opens the 64-bit view of the key rather than the redirected
    // 32-bit one; a native process opens it plainly.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet "
                      L"Settings\\Connections",
                      0, KEY_READ | (wow64 ? KEY_WOW64_64KEY : 0), &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    DWORD size = 0;
    bool found = false;
    // The first query passes no buffer and learns only the type and size; a value that is not
    // binary or is shorter than 20 bytes is skipped without being read.
    if (RegQueryValueExW(key, L"WinHttpSettings", nullptr, &type, nullptr, &size) ==
            ERROR_SUCCESS &&
        type == REG_BINARY && size >= 20) {
        std::vector<unsigned char> value(size, 0);
        // On success size holds the bytes actually written, so the resize trims the vector if the
        // value shrank between the two queries.
        if (RegQueryValueExW(key, L"WinHttpSettings", nullptr, &type, value.data(), &size) ==
            ERROR_SUCCESS) {
            value.resize(size);
            if (std::optional<std::u16string> text = ParseWinHttpSettings(value, wow64)) {
                proxy = std::move(*text);
                found = true;
            }
        }
    }
    // The key is closed on every path once opened; when found is false, proxy is left untouched.
    RegCloseKey(key);
    return found;
}

} // namespace korvane
