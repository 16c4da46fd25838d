// The desktop's own proxy settings as the computer's sources read them: GNOME's (from the memory
// store the test programs use) and KDE's kioslaverc.

#include "net/ProxyDiscovery.h"

#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace korvane {
namespace {

// Skipped when the GNOME proxy schema can't be found; otherwise each step writes keys through
// GSettings and reads them back through one sources object made at the start, so every read
// reflects the keys just written and nothing is cached between calls.
TEST(DesktopProxySettings, GnomeManualProxyAndAutomaticConfiguration) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema =
        source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
    if (schema == nullptr) {
        GTEST_SKIP() << "GNOME's proxy schema is not installed";
    }
    g_settings_schema_unref(schema);
    ASSERT_STREQ(std::getenv("GSETTINGS_BACKEND"), "memory"); // never the user's own settings
    // The "http" child holds the manual host and port; both objects are owned here and released
    // with g_object_unref at the end.
    GSettings* settings = g_settings_new("org.gnome.system.proxy");
    GSettings* http = g_settings_get_child(settings, "http");
    const std::shared_ptr<ProxySources> sources = SystemProxySources();

    // With mode "none" the sources still return settings, only without a proxy.
    g_settings_set_string(settings, "mode", "none");
    ASSERT_TRUE(sources->UserSettings().has_value());
    EXPECT_FALSE(sources->UserSettings()->proxy.has_value());

    g_settings_set_string(settings, "mode", "manual");
    g_settings_set_string(http, "host", "proxy.example");
    g_settings_set_int(http, "port", 3128);
    // Manual mode joins host and port with a colon: "proxy.example" and 3128 give
    // "proxy.example:3128".
    EXPECT_EQ(sources->UserSettings()->proxy, u"proxy.example:3128");
    g_settings_set_string(http, "host", "");
    EXPECT_EQ(sources->UserSettings()->proxy, u""); // named, but empty

    // In "auto" mode a PAC address gives no proxy and no auto-detection, only configUrl.
    g_settings_set_string(settings, "mode", "auto");
    g_settings_set_string(settings, "autoconfig-url", "http://pac.example/proxy.pac");
    std::optional<UserProxySettings> user = sources->UserSettings();
    EXPECT_FALSE(user->proxy.has_value());
    EXPECT_FALSE(user->autoDetect);
    EXPECT_EQ(user->configUrl, u"http://pac.example/proxy.pac");
    g_settings_set_string(settings, "autoconfig-url", "");
    EXPECT_TRUE(sources->UserSettings()->autoDetect); // no PAC address: WPAD

    // Leaves the mode at "none" so a later read in this process does not find manual or auto mode
    // still set.
    g_settings_set_string(settings, "mode", "none");
    g_object_unref(http);
    g_object_unref(settings);
}

// Points XDG_CONFIG_HOME at a temporary folder and names KDE as the desktop, so the sources read
// kioslaverc from there; each Write replaces the file and the next UserSettings call sees the new
// text.
TEST(DesktopProxySettings, KdeManualProxyAndAutomaticConfiguration) {
    test::TempDir config;
    const char* previousHome = std::getenv("XDG_CONFIG_HOME");
    // An unset variable is saved as "", so the end of the test unsets it rather than restoring it.
    const std::string saved = previousHome ? previousHome : "";
    ::setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    const std::shared_ptr<ProxySources> sources = SystemProxySources();

    EXPECT_FALSE(sources->UserSettings().has_value()); // no kioslaverc
    config.Write("kioslaverc",
                 "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.example 3128\n");
    EXPECT_EQ(sources->UserSettings()->proxy, u"http://proxy.example:3128");
    config.Write("kioslaverc",
                 "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://pac.example/p.pac\n");
    // ProxyType=2 takes the address from "Proxy Config Script"; ProxyType=3 below means
    // auto-detection.
    EXPECT_EQ(sources->UserSettings()->configUrl, u"http://pac.example/p.pac");
    config.Write("kioslaverc", "[Proxy Settings]\nProxyType=3\n");
    EXPECT_TRUE(sources->UserSettings()->autoDetect);
    // ProxyType=0 means no proxy, even with an httpProxy line present.
    config.Write("kioslaverc", "[Proxy Settings]\nProxyType=0\nhttpProxy=http://unused 1\n");
    EXPECT_FALSE(sources->UserSettings()->proxy.has_value());

    ::unsetenv("XDG_CURRENT_DESKTOP");
    if (saved.empty()) {
        ::unsetenv("XDG_CONFIG_HOME");
    } else {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    }
}

} // namespace
} // namespace korvane

namespace korvane {
namespace {

// libproxy fetches the PAC file and runs it for the server's URL. The PAC file's address reaches
// libproxy here through the environment (its "pac+" form), which the desktop settings would give
// it on a user's machine.
TEST(DesktopProxySettings, AutomaticConfigurationRunsThePacFile) {
    // The PAC script proxies only server.example and is served with the PAC content type.
    test::TestHttpServer pac;
    test::ScriptedAnswer script =
        test::Body("function FindProxyForURL(url, host) {\n"
                   "  if (host == \"server.example\") return \"PROXY 127.0.0.1:3128; DIRECT\";\n"
                   "  return \"DIRECT\";\n}\n");
    script.contentType = "application/x-ns-proxy-autoconfig";
    pac.Answer("/proxy.pac", script);
    const std::string pacUrl = pac.BaseUrl() + "proxy.pac";
    ::setenv("http_proxy", ("pac+" + pacUrl).c_str(), 1);
    const std::shared_ptr<ProxySources> sources = SystemProxySources();
    const std::u16string config(pacUrl.begin(), pacUrl.end());
    EXPECT_EQ(sources->AutoConfigProxy(false, config, "http://server.example/"),
              u"http://127.0.0.1:3128");
    EXPECT_EQ(sources->AutoConfigProxy(false, config, "http://other.example/"), u"");
    ::unsetenv("http_proxy");
    // The PAC server was asked for the script, so the answers above came from running it.
    EXPECT_FALSE(pac.Requests().empty());
}

} // namespace
} // namespace korvane
