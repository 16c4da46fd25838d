#pragma once

// The updater's few settings. They come from the environment, else from the user's configuration
// file, else from built-in defaults; never from the card, which the server can write to.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

struct Settings {
    std::string serverUrl;     // base URL of the update, get, registration, manual and log scripts
    std::string policyUrl;     // base URL of the privacy-policy site
    std::string publisherCert; // PEM file of the certificates trusted for new updater programs;
                               // always an absolute path (never one on the card)
    std::chrono::seconds connectTimeout{30}; // longest wait for a connection to the server
    std::chrono::seconds stallLimit{120};    // longest time a transfer may go without any data
    bool showWiFiSettings = false;           // the main window shows its "WiFi settings" button
};

inline constexpr const char* kDefaultServerUrl = "http://update.korvane.example/";
inline constexpr const char* kDefaultPolicyUrl = "http://www.korvane.example/";

// The settings from the environment (KORVANE_SERVER_URL, KORVANE_POLICY_URL,
// KORVANE_PUBLISHER_CERT, KORVANE_CONNECT_TIMEOUT, KORVANE_STALL_LIMIT,
// KORVANE_SHOW_WIFI_SETTINGS), else from UserConfigFile(), else the defaults. A setting that is empty or malformed counts as absent.
Settings LoadSettings();

// Same, with the configuration file named by the caller (a missing file counts as empty).
Settings LoadSettings(const std::filesystem::path& configFile);

// $XDG_CONFIG_HOME/korvane/korvane.ini, or ~/.config/korvane/korvane.ini when XDG_CONFIG_HOME is
// unset; empty when neither can be found.
std::filesystem::path UserConfigFile();

// The settings the program runs with: set once at start-up (tests set their own), read by every
// operation that builds a request URL.
void SetActiveSettings(const Settings& settings);
const Settings& ActiveSettings();

// The base URL with a final "/" added when it lacks one.
std::string WithTrailingSlash(std::string_view baseUrl);

} // namespace korvane
