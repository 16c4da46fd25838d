// The proxy sources of a Linux desktop: GNOME's or KDE's own proxy settings, libproxy for the
// automatic configuration they ask for, and the process environment.

#include "net/ProxyDiscovery.h"

#include "text/Utf.h"

#include <gio/gio.h>
#include <proxy.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace korvane {

namespace {

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

struct GUnref {
    void operator()(void* p) const { g_object_unref(p); }
};

bool DesktopIsKde() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return desktop != nullptr && std::strstr(desktop, "KDE") != nullptr;
}

// GNOME's settings: mode "manual" names the HTTP proxy (an empty host names an empty one),
// "auto" asks for the PAC file at autoconfig-url, or for WPAD when that is empty.
std::optional<UserProxySettings> GnomeSettings() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) {
        return std::nullopt;
    }
    GSettingsSchema* schema =
        g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
    if (schema == nullptr) {
        // Without the schema GSettings would abort the program instead of answering.
        return std::nullopt;
    }
    g_settings_schema_unref(schema);
    std::unique_ptr<GSettings, GUnref> settings(g_settings_new("org.gnome.system.proxy"));
    const GText mode(g_settings_get_string(settings.get(), "mode"));
    UserProxySettings user;
    if (std::strcmp(mode.get(), "manual") == 0) {
        std::unique_ptr<GSettings, GUnref> http(g_settings_get_child(settings.get(), "http"));
        const GText host(g_settings_get_string(http.get(), "host"));
        const int port = g_settings_get_int(http.get(), "port");
        std::string proxy(host.get());
        if (!proxy.empty() && port > 0) {
            proxy += ':' + std::to_string(port);
        }
        user.proxy = Utf8ToUtf16(proxy);
    } else if (std::strcmp(mode.get(), "auto") == 0) {
        const GText url(g_settings_get_string(settings.get(), "autoconfig-url"));
        user.configUrl = Utf8ToUtf16(url.get());
        user.autoDetect = user.configUrl.empty();
    }
    return user;
}

// KDE's settings in kioslaverc: ProxyType 1 names the HTTP proxy ("http://host port" or
// "host:port"), 2 a PAC file, 3 WPAD.
std::optional<UserProxySettings> KdeSettings() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    std::filesystem::path file;
    if (configHome != nullptr && configHome[0] == '/') {
        file = std::filesystem::path(configHome) / "kioslaverc";
    } else if (home != nullptr && home[0] == '/') {
        file = std::filesystem::path(home) / ".config" / "kioslaverc";
    } else {
        return std::nullopt;
    }
    GKeyFile* raw = g_key_file_new();
    std::unique_ptr<GKeyFile, void (*)(GKeyFile*)> keys(raw, g_key_file_free);
    if (!g_key_file_load_from_file(raw, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        return std::nullopt;
    }
    constexpr const char* kGroup = "Proxy Settings";
    const int type = g_key_file_get_integer(raw, kGroup, "ProxyType", nullptr);
    UserProxySettings user;
    if (type == 1) {
        const GText value(g_key_file_get_string(raw, kGroup, "httpProxy", nullptr));
        std::string proxy = value ? value.get() : "";
        // KDE writes the port after a blank.
        if (const std::size_t blank = proxy.rfind(' '); blank != std::string::npos) {
            proxy[blank] = ':';
        }
        user.proxy = Utf8ToUtf16(proxy);
    } else if (type == 2) {
        const GText value(g_key_file_get_string(raw, kGroup, "Proxy Config Script", nullptr));
        user.configUrl = Utf8ToUtf16(value ? value.get() : "");
    } else if (type == 3) {
        user.autoDetect = true;
    }
    return user;
}

// The one thread that ever calls libproxy, with the one factory it ever makes. Its JavaScript
// engine for PAC files attaches itself to the thread that first runs it and keeps a collector
// running in the background: a factory asked from several threads, or freed (which unloads the
// engine under its own collector), crashes the program.
class LibproxyThread {
public:
    static LibproxyThread& Instance() {
        // Never destroyed, for the reason above; the thread waits for requests until the end.
        static LibproxyThread* instance = new LibproxyThread();
        return *instance;
    }

    std::u16string Ask(std::string url) {
        std::promise<std::u16string> answer;
        std::future<std::u16string> result = answer.get_future();
        {
            std::lock_guard lock(m_mutex);
            m_requests.emplace_back(std::move(url), std::move(answer));
        }
        m_wake.notify_one();
        return result.get();
    }

private:
    LibproxyThread() {
        std::thread([this] { Serve(); }).detach();
    }

    void Serve() {
        pxProxyFactory* factory = px_proxy_factory_new();
        for (;;) {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return !m_requests.empty(); });
            auto [url, answer] = std::move(m_requests.front());
            m_requests.pop_front();
            lock.unlock();
            answer.set_value(factory == nullptr ? std::u16string() : FirstProxy(factory, url));
        }
    }

    static std::u16string FirstProxy(pxProxyFactory* factory, const std::string& url) {
        char** proxies = px_proxy_factory_get_proxies(factory, url.c_str());
        if (proxies == nullptr) {
            return {};
        }
        std::u16string proxy;
        if (proxies[0] != nullptr && std::strncmp(proxies[0], "direct://", 9) != 0) {
            proxy = Utf8ToUtf16(proxies[0]);
        }
        px_proxy_factory_free_proxies(proxies);
        return proxy;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<std::string, std::promise<std::u16string>>> m_requests;
};

class LinuxProxySources : public ProxySources {
public:
    std::optional<UserProxySettings> UserSettings() override {
        return DesktopIsKde() ? KdeSettings() : GnomeSettings();
    }

    // libproxy reads the same desktop settings, fetches the PAC file (or finds it by WPAD) and
    // runs it for the URL; its first answer is taken, "direct://" being none.
    std::u16string AutoConfigProxy(bool /*autoDetect*/, std::u16string_view /*configUrl*/,
                                   std::string_view url) override {
        return LibproxyThread::Instance().Ask(std::string(url));
    }

    std::u16string DefaultProxy(std::string_view url) override {
        return EnvironmentProxy(
            [](const char* name) -> std::optional<std::string> {
                const char* value = std::getenv(name);
                return value == nullptr ? std::nullopt : std::optional<std::string>(value);
            },
            url);
    }

    // There is no registry here.
    std::u16string StoredProxy() override { return {}; }
};

} // namespace

std::shared_ptr<ProxySources> SystemProxySources() {
    return std::make_shared<LinuxProxySources>();
}

} // namespace korvane
