/*
 * Builds the updater's Settings by taking each value from an environment variable first, then from
 * a key = value configuration file, then from built-in defaults, and keeps one process-wide copy
 * that SetActiveSettings replaces and ActiveSettings reads. LoadSettings reads the file once into
 * a map, then passes each setting through Lookup and a parser; a malformed value is dropped so the
 * field keeps its default. The publisher certificate path has its own rule, accepting only
 * absolute paths or paths resolved against an absolute configuration file.
 */
#include "net/Settings.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Only space, tab, CR and LF are trimmed; an all-blank line gives an empty view.
std::string_view Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// key = value lines; "#" and ";" start comments; [sections] are accepted and ignored.
std::map<std::string, std::string> ReadIni(const fs::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    std::string line;
    // A missing or unreadable file ends the loop at once, giving an empty map.
    while (std::getline(in, line)) {
        const std::string_view text = Trim(line);
        if (text.empty() || text.front() == '#' || text.front() == ';' || text.front() == '[') {
            continue;
        }
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        // The split is at the first '=', so "a = b = c" gives key "a" and value "b = c"; a
        // repeated key keeps the last line's value.
        values[std::string(Trim(text.substr(0, equals)))] =
            std::string(Trim(text.substr(equals + 1)));
    }
    return values;
}

// The environment variable's value; null when it is unset or empty.
const char* EnvironmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::optional<std::string> Lookup(const char* environmentName, const std::string& iniKey,
                                  const std::map<std::string, std::string>& ini) {
    if (const char* fromEnvironment = EnvironmentValue(environmentName)) {
        return std::string(fromEnvironment);
    }
    auto it = ini.find(iniKey);
    // An empty value in the file counts as absent, just as an empty environment variable does.
    if (it != ini.end() && !it->second.empty()) {
        return it->second;
    }
    return std::nullopt;
}

std::optional<std::chrono::seconds> ParseSeconds(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    long long value = 0;
    const char* end = text->data() + text->size();
    // The whole text must be digits: "30s" stops short of the end and " 30" fails to parse; file
    // values are already trimmed, environment values are not.
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    // Accepts 1 to 86400 seconds; "0" or "90000" gives nullopt, and the caller keeps its default.
    if (ec != std::errc() || ptr != end || value <= 0 || value > 24 * 3600) {
        return std::nullopt;
    }
    return std::chrono::seconds(value);
}

// On for 1, true or yes (in any case); anything else is off.
bool ParseSwitch(const std::optional<std::string>& text) {
    if (!text) {
        return false;
    }
    std::string lower;
    for (const char c : *text) {
        // Only ASCII letters are lowered, so "YES" and "True" count as on.
        lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return lower == "1" || lower == "true" || lower == "yes";
}

Settings& Active() {
    // Built once on the first call; only the URLs are set here, and the other fields take
    // Settings' member initializers, so ActiveSettings gives defaults even before
    // SetActiveSettings.
    static Settings settings = [] {
        Settings defaults;
        defaults.serverUrl = kDefaultServerUrl;
        defaults.policyUrl = kDefaultPolicyUrl;
        return defaults;
    }();
    return settings;
}

// The publisher certificate's file. A relative path would be looked up in the current directory,
// which is the card's root, where the server can write: from the environment only an absolute
// path counts, and a relative one in the configuration file is taken from the file's folder.
std::string PublisherCertificatePath(const fs::path& configFile,
                                     const std::map<std::string, std::string>& ini) {
    if (const char* fromEnvironment = EnvironmentValue("KORVANE_PUBLISHER_CERT")) {
        const fs::path path(fromEnvironment);
        // A set but relative environment value gives an empty path, and the configuration file is
        // then not consulted.
        return path.is_absolute() ? path.string() : std::string();
    }
    auto it = ini.find("publisher_cert");
    if (it == ini.end() || it->second.empty()) {
        return {};
    }
    const fs::path path(it->second);
    if (path.is_absolute()) {
        return path.string();
    }
    // For example "certs/pub.pem" in "/home/u/.config/korvane/korvane.ini" gives
    // "/home/u/.config/korvane/certs/pub.pem"; a relative configFile gives an empty path.
    return configFile.is_absolute() ? (configFile.parent_path() / path).string() : std::string();
}

} // namespace

void SetActiveSettings(const Settings& settings) {
    // ActiveSettings hands out a reference to this same object, so references taken earlier see
    // the new values.
    Active() = settings;
}

const Settings& ActiveSettings() {
    return Active();
}

std::string WithTrailingSlash(std::string_view baseUrl) {
    std::string url(baseUrl);
    // An empty base becomes "/".
    if (url.empty() || url.back() != '/') {
        url += '/';
    }
    return url;
}

fs::path UserConfigFile() {
    // XDG_CONFIG_HOME is checked first on every platform, Windows included.
    if (const char* xdg = EnvironmentValue("XDG_CONFIG_HOME")) {
        return fs::path(xdg) / "korvane" / "korvane.ini";
    }
#ifdef _WIN32
    if (const char* home = EnvironmentValue("APPDATA")) {
        return fs::path(home) / "korvane" / "korvane.ini";
    }
#else
    if (const char* home = EnvironmentValue("HOME")) {
        return fs::path(home) / ".config" / "korvane" / "korvane.ini";
    }
#endif
    // An empty path makes LoadSettings skip the file entirely.
    return {};
}

Settings LoadSettings() {
    return LoadSettings(UserConfigFile());
}

Settings LoadSettings(const fs::path& configFile) {
    const auto ini =
        configFile.empty() ? std::map<std::string, std::string>{} : ReadIni(configFile);
    Settings settings;
    settings.serverUrl = WithTrailingSlash(
        Lookup("KORVANE_SERVER_URL", "server_url", ini).value_or(kDefaultServerUrl));
    settings.policyUrl = WithTrailingSlash(
        Lookup("KORVANE_POLICY_URL", "policy_url", ini).value_or(kDefaultPolicyUrl));
    settings.publisherCert = PublisherCertificatePath(configFile, ini);
    // When absent or invalid, connectTimeout keeps 30 s and stallLimit 120 s from Settings.
    if (auto seconds = ParseSeconds(Lookup("KORVANE_CONNECT_TIMEOUT", "connect_timeout", ini))) {
        settings.connectTimeout = *seconds;
    }
    if (auto seconds = ParseSeconds(Lookup("KORVANE_STALL_LIMIT", "stall_limit", ini))) {
        settings.stallLimit = *seconds;
    }
    settings.showWiFiSettings =
        ParseSwitch(Lookup("KORVANE_SHOW_WIFI_SETTINGS", "show_wifi_settings", ini));
    return settings;
}

} // namespace korvane
