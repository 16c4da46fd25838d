/*
 * Tests how LoadSettings merges three layers: built-in defaults, an ini file, and KORVANE_
 * environment variables, with the environment winning over the file and the file over the
 * defaults. It also covers where the user's file is looked up and how endpoint URLs are joined.
 * The fixture clears the five variables before and after each test. Otherwise a value from the
 * shell or from an earlier test would change what the file or the defaults appear to give.
 */
#include "net/Settings.h"
#include "net/Endpoints.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace korvane {
namespace {

// The variables cleared around every test. KORVANE_SHOW_WIFI_SETTINGS is not among them, so the
// test that sets it unsets it itself.
constexpr const char* kVariables[] = {"KORVANE_SERVER_URL", "KORVANE_POLICY_URL",
                                      "KORVANE_PUBLISHER_CERT", "KORVANE_CONNECT_TIMEOUT",
                                      "KORVANE_STALL_LIMIT"};

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* variable : kVariables) {
            unsetenv(variable);
        }
    }
    // Reusing SetUp clears whatever a test set, so the next test starts from defaults.
    void TearDown() override { SetUp(); }
    test::TempDir home;
};

TEST_F(SettingsTest, DefaultsWhenNothingIsSet) {
    // A file that does not exist is not an error. LoadSettings falls back to the defaults.
    const Settings settings = LoadSettings(home.Path() / "missing.ini");
    EXPECT_EQ(settings.serverUrl, kDefaultServerUrl);
    EXPECT_EQ(settings.policyUrl, kDefaultPolicyUrl);
    EXPECT_EQ(settings.publisherCert, "");
    EXPECT_EQ(settings.connectTimeout, std::chrono::seconds(30));
    EXPECT_EQ(settings.stallLimit, std::chrono::seconds(120));
}

TEST_F(SettingsTest, TheEnvironmentWinsOverTheFileWhichWinsOverTheDefaults) {
    // The file mixes a section header, a comment line, spaces around "=", and a non-numeric
    // stall_limit, so the parser's tolerance of each is exercised.
    const auto ini = home.Write("korvane/korvane.ini", "[korvane]\n"
                                                       "# comment\n"
                                                       "server_url = http://file.example/upd\n"
                                                       "policy_url=http://policy.example/\n"
                                                       "publisher_cert=/etc/korvane/pub.pem\n"
                                                       "connect_timeout=5\n"
                                                       "stall_limit=oops\n");
    Settings settings = LoadSettings(ini);
    // The file gave the URL without a trailing slash; the loaded value gains one. policyUrl
    // already ended in one and is kept as given.
    EXPECT_EQ(settings.serverUrl, "http://file.example/upd/");
    EXPECT_EQ(settings.policyUrl, "http://policy.example/");
    EXPECT_EQ(settings.publisherCert, "/etc/korvane/pub.pem");
    EXPECT_EQ(settings.connectTimeout, std::chrono::seconds(5));
    EXPECT_EQ(settings.stallLimit, std::chrono::seconds(120)); // malformed counts as absent

    setenv("KORVANE_SERVER_URL", "http://127.0.0.1:8080", 1);
    setenv("KORVANE_POLICY_URL", "", 1); // empty counts as absent
    setenv("KORVANE_STALL_LIMIT", "7", 1);
    settings = LoadSettings(ini);
    // A URL from the environment is normalised the same way, with a trailing slash added.
    EXPECT_EQ(settings.serverUrl, "http://127.0.0.1:8080/");
    EXPECT_EQ(settings.policyUrl, "http://policy.example/");
    EXPECT_EQ(settings.stallLimit, std::chrono::seconds(7));
}

TEST_F(SettingsTest, ThePublisherCertificateIsNeverLookedUpOnTheCard) {
    const auto ini = home.Write("korvane/korvane.ini", "publisher_cert=keys/pub.pem\n");
    // Relative in the file: taken from the file's own folder, not from the current directory.
    EXPECT_EQ(LoadSettings(ini).publisherCert, (home.Path() / "korvane" / "keys/pub.pem").string());
    setenv("KORVANE_PUBLISHER_CERT", "pub.pem", 1); // relative: it would name a file on the card
    // A relative path from the environment is not resolved against anything. It is dropped,
    // leaving publisherCert empty.
    EXPECT_EQ(LoadSettings(ini).publisherCert, "");
    setenv("KORVANE_PUBLISHER_CERT", "/etc/korvane/pub.pem", 1);
    EXPECT_EQ(LoadSettings(ini).publisherCert, "/etc/korvane/pub.pem");
}

TEST_F(SettingsTest, TheUserFileLivesInTheXdgConfigFolder) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied into a std::string before setenv, which may invalidate the pointer getenv returned.
    const std::string previous = saved != nullptr ? saved : "";
    setenv("XDG_CONFIG_HOME", home.Path().c_str(), 1);
    home.Write("korvane/korvane.ini", "server_url=http://xdg.example\n");
    EXPECT_EQ(UserConfigFile(), home.Path() / "korvane" / "korvane.ini");
    // The no-argument LoadSettings reads the file UserConfigFile names, which follows
    // XDG_CONFIG_HOME.
    EXPECT_EQ(LoadSettings().serverUrl, "http://xdg.example/");
    if (saved != nullptr) {
        setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

TEST_F(SettingsTest, TheWiFiSettingsButtonIsShownOnlyWhenAskedFor) {
    unsetenv("KORVANE_SHOW_WIFI_SETTINGS");
    EXPECT_FALSE(LoadSettings(home.Path() / "missing.ini").showWiFiSettings);
    struct Case {
        const char* value;
        bool shown;
    };
    // Per these cases, "1", "true" and "yes" turn the button on in any letter case, while "0",
    // "no", "on" and "2" leave it off. Each value is tried in the file and then in the
    // environment. The variable is unset before the next value so the file check there is not
    // overridden.
    for (const Case& c :
         {Case{"1", true}, Case{"true", true}, Case{"yes", true}, Case{"YES", true},
          Case{"0", false}, Case{"no", false}, Case{"on", false}, Case{"2", false}}) {
        SCOPED_TRACE(c.value);
        const auto ini =
            home.Write("korvane.ini", std::string("show_wifi_settings = ") + c.value + "\n");
        EXPECT_EQ(LoadSettings(ini).showWiFiSettings, c.shown);
        setenv("KORVANE_SHOW_WIFI_SETTINGS", c.value, 1);
        EXPECT_EQ(LoadSettings(home.Path() / "missing.ini").showWiFiSettings, c.shown);
        unsetenv("KORVANE_SHOW_WIFI_SETTINGS");
    }
    // The environment wins over the file, also to turn the button off.
    const auto ini = home.Write("korvane.ini", "show_wifi_settings=yes\n");
    setenv("KORVANE_SHOW_WIFI_SETTINGS", "0", 1);
    EXPECT_FALSE(LoadSettings(ini).showWiFiSettings);
    unsetenv("KORVANE_SHOW_WIFI_SETTINGS");
}

TEST(EndpointsTest, UrlsAreTheBaseFollowedByThePath) {
    // WithTrailingSlash adds "/" only when it is missing, so EndpointUrl can append the path
    // directly.
    EXPECT_EQ(EndpointUrl(WithTrailingSlash("http://h:1"), kUpdateScript),
              "http://h:1/script/update.php");
    EXPECT_EQ(WithTrailingSlash("http://h/"), "http://h/");
}

} // namespace
} // namespace korvane
