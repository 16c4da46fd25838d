// The order of the proxy sources, the stored WinHTTP setting's layout, the environment's proxy,
// and what a transfer does with a proxy text or without one.

#include "net/ProxyDiscovery.h"
#include "net/HttpTransfer.h"

#include "tests/support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <vector>

namespace korvane {
namespace {

using test::ReceivedRequest;
using test::TestHttpServer;

// Each source answers what the case says and notes that it was asked.
class ScriptedSources : public ProxySources {
public:
    // The scripted answers are set per case before DiscoverProxy runs. An empty string is how a
    // source says it has no proxy.
    std::optional<UserProxySettings> user;
    std::u16string autoAnswer, defaultAnswer, storedAnswer;
    // Each source's name is pushed in call order. Comparing this with the case's list checks both
    // the order and that no source after the answering one was asked.
    std::vector<std::string> asked;
    // These keep the arguments of the last AutoConfigProxy call. They are never reset, so a second
    // discovery on the same object overwrites them only if auto configuration is asked again.
    bool autoDetectAsked = false;
    std::u16string configUrlAsked;
    std::string urlAsked;

    std::optional<UserProxySettings> UserSettings() override {
        asked.push_back("user");
        return user;
    }
    // The arguments are stored before answering, so a test can check which mode, configuration URL
    // and server URL discovery passed on.
    std::u16string AutoConfigProxy(bool autoDetect, std::u16string_view configUrl,
                                   std::string_view url) override {
        asked.push_back("auto");
        autoDetectAsked = autoDetect;
        configUrlAsked = configUrl;
        urlAsked = url;
        return autoAnswer;
    }
    std::u16string DefaultProxy(std::string_view) override {
        asked.push_back("default");
        return defaultAnswer;
    }
    std::u16string StoredProxy() override {
        asked.push_back("stored");
        return storedAnswer;
    }
};

// Assigns proxy even when it is empty. The cases below show that an assigned empty proxy and an
// untouched one lead discovery down different paths.
UserProxySettings Named(std::u16string proxy, bool autoDetect = false) {
    UserProxySettings user;
    user.proxy = std::move(proxy);
    user.autoDetect = autoDetect;
    return user;
}
// Leaves proxy untouched and sets only the auto-configuration inputs.
UserProxySettings Auto(bool autoDetect, std::u16string configUrl) {
    UserProxySettings user;
    user.autoDetect = autoDetect;
    user.configUrl = std::move(configUrl);
    return user;
}

TEST(DiscoverProxy, SourcesAreAskedInOrderAndTheFirstAnswerWins) {
    struct Case {
        const char* name;
        std::optional<UserProxySettings> user;
        std::u16string autoAnswer, defaultAnswer, storedAnswer;
        std::optional<std::u16string> expected;
        std::vector<std::string> asked;
    };
    // In these cases a user proxy that is present ends the search, even when it is empty. Auto
    // configuration is asked only when the settings were read, name no proxy, and turn on
    // detection or give a configuration URL. Unreadable settings (nullopt) skip it even with an
    // auto answer waiting. An empty answer from any source falls through to the next, so default
    // comes before stored.
    const std::vector<Case> cases = {
        {"nothing anywhere",
         UserProxySettings{},
         u"",
         u"",
         u"",
         std::nullopt,
         {"user", "default", "stored"}},
        {"user settings unreadable",
         std::nullopt,
         u"a:1",
         u"",
         u"",
         std::nullopt,
         {"user", "default", "stored"}},
        {"user proxy alone", Named(u"u:1"), u"", u"", u"", u"u:1", {"user"}},
        {"user proxy beats the others, auto detection not asked",
         Named(u"u:1", true),
         u"a:1",
         u"d:1",
         u"s:1",
         u"u:1",
         {"user"}},
        {"auto configuration alone", Auto(true, u""), u"a:1", u"", u"", u"a:1", {"user", "auto"}},
        {"auto configuration beats default and stored",
         Auto(false, u"http://pac/p.pac"),
         u"a:1",
         u"d:1",
         u"s:1",
         u"a:1",
         {"user", "auto"}},
        {"an empty user proxy skips auto configuration",
         Named(u"", true),
         u"a:1",
         u"d:1",
         u"",
         u"d:1",
         {"user", "default"}},
        {"detection that finds nothing falls through",
         Auto(true, u""),
         u"",
         u"",
         u"s:1",
         u"s:1",
         {"user", "auto", "default", "stored"}},
        {"default alone", UserProxySettings{}, u"", u"d:1", u"s:1", u"d:1", {"user", "default"}},
        {"stored alone",
         UserProxySettings{},
         u"",
         u"",
         u"s:1",
         u"s:1",
         {"user", "default", "stored"}},
    };
    // A fresh ScriptedSources per case keeps the asked list and the recorded arguments from
    // leaking between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSources sources;
        sources.user = c.user;
        sources.autoAnswer = c.autoAnswer;
        sources.defaultAnswer = c.defaultAnswer;
        sources.storedAnswer = c.storedAnswer;
        // Seeded so a failed discovery can be told apart from one that wrote something. value_or
        // checks that the output is left exactly as it was when nothing answered.
        std::u16string proxy = u"unchanged";
        const bool found = DiscoverProxy(sources, "http://server.example/", proxy);
        EXPECT_EQ(found, c.expected.has_value());
        EXPECT_EQ(proxy, c.expected.value_or(u"unchanged"));
        EXPECT_EQ(sources.asked, c.asked);
    }
}

TEST(DiscoverProxy, AutoConfigurationIsAskedForTheServerAndPrefersDetection) {
    ScriptedSources sources;
    sources.user = Auto(true, u"http://pac.example/proxy.pac");
    std::u16string proxy;
    (void)DiscoverProxy(sources, "http://server.example/", proxy);
    EXPECT_TRUE(sources.autoDetectAsked);
    EXPECT_EQ(sources.configUrlAsked, u""); // with both on, only detection is tried
    EXPECT_EQ(sources.urlAsked, "http://server.example/");

    // The same sources object is reused. The flags below come from this second call, while asked
    // keeps growing and is not checked here.
    sources.user = Auto(false, u"http://pac.example/proxy.pac");
    (void)DiscoverProxy(sources, "http://server.example/", proxy);
    EXPECT_FALSE(sources.autoDetectAsked);
    EXPECT_EQ(sources.configUrlAsked, u"http://pac.example/proxy.pac");
}

// SetProxySources installs a program-wide set that the one-argument DiscoverProxy uses. Here user
// stays nullopt and default is empty, so the answer can only come from stored.
TEST(DiscoverProxy, TheInstalledSourcesAnswerForTheProgram) {
    auto sources = std::make_shared<ScriptedSources>();
    sources->storedAnswer = u"s:1";
    SetProxySources(sources);
    std::u16string proxy;
    EXPECT_TRUE(DiscoverProxy(proxy));
    EXPECT_EQ(proxy, u"s:1");
    // Uninstalls the scripted sources so later tests do not see them. It still runs after a failed
    // EXPECT, since EXPECT does not return.
    SetProxySources(nullptr);
}

// A stored value: header word, second word, flags, length, then the text and whatever follows.
std::vector<unsigned char> Stored(std::uint32_t header, std::uint32_t second, std::uint32_t flags,
                                  std::uint32_t length, const std::string& text,
                                  std::size_t pad = 8) {
    // Each word is written little-endian, low byte first. For example, 24 becomes 18 00 00 00, so
    // the four words fill the first 16 bytes.
    std::vector<unsigned char> value;
    for (std::uint32_t word : {header, second, flags, length}) {
        for (int i = 0; i < 4; ++i) {
            value.push_back(static_cast<unsigned char>(word >> (8 * i)));
        }
    }
    value.insert(value.end(), text.begin(), text.end());
    // pad adds zero bytes after the text. With pad 0 the value ends exactly where the text ends.
    value.resize(value.size() + pad, 0);
    return value;
}

TEST(ParseWinHttpSettings, TakesOnlyAWellFormedProxyEntry) {
    struct Case {
        const char* name;
        std::vector<unsigned char> value;
        bool wow64;
        std::optional<std::u16string> expected;
    };
    const std::string big(1024, 'p');
    // In these cases the header word must be 24 normally and 40 under wow64, never the other one.
    // The second word must be 0, the flags must have the bit with value 2 set (3 and 2 pass, 1
    // fails), and the length must be below 1024. The text must also fit: "L beyond the value" has
    // 16+10+9 = 35 bytes, but 16+20 = 36 are needed. Each byte becomes one char16_t of the same
    // value, so 0xE9 stays 0x00E9.
    const std::vector<Case> cases = {
        {"proxy", Stored(24, 0, 3, 10, "proxy:8080"), false, u"proxy:8080"},
        {"wow64 header", Stored(40, 0, 2, 10, "proxy:8080"), true, u"proxy:8080"},
        {"wow64 header outside wow64", Stored(40, 0, 2, 10, "proxy:8080"), false, std::nullopt},
        {"plain header under wow64", Stored(24, 0, 2, 10, "proxy:8080"), true, std::nullopt},
        {"19 bytes", Stored(24, 0, 2, 3, "a:1", 0), false, std::nullopt},
        {"20 bytes", Stored(24, 0, 2, 4, "a:12", 0), false, u"a:12"},
        {"word 1 not 0", Stored(24, 1, 2, 10, "proxy:8080"), false, std::nullopt},
        {"bit 2 clear", Stored(24, 0, 1, 10, "proxy:8080"), false, std::nullopt},
        {"L of 1023", Stored(24, 0, 2, 1023, big.substr(0, 1023)), false,
         std::u16string(1023, u'p')},
        {"L of 1024", Stored(24, 0, 2, 1024, big), false, std::nullopt},
        {"L beyond the value", Stored(24, 0, 2, 20, "proxy:8080", 9), false, std::nullopt},
        {"bytes above 127", Stored(24, 0, 2, 4, "\xE9\xFF:1"), false,
         std::u16string{0x00E9, 0x00FF, u':', u'1'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseWinHttpSettings(c.value, c.wow64), c.expected);
    }
    // Confirms that the "19 bytes" case is 16 header bytes plus "a:1" with no padding, one byte
    // short of the accepted 20-byte case.
    EXPECT_EQ(Stored(24, 0, 2, 3, "a:1", 0).size(), 19u);
}

TEST(EnvironmentProxy, HonoursTheVariablesInOrderAndNoProxy) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string url;
        std::u16string expected;
    };
    // Per these cases the variables are tried as http_proxy, then HTTP_PROXY, then all_proxy, and
    // an empty value counts as unset. A no_proxy or NO_PROXY entry bypasses the proxy for the
    // whole host, for a suffix starting with a dot, or for everything with "*". An entry's port is
    // not compared (9 still matches 8080). "ample" does not match "s.example", so a bare text
    // ending alone is not enough.
    const std::vector<Case> cases = {
        {"none", {}, "http://server.example/", u""},
        {"http_proxy", {{"http_proxy", "p:1"}, {"HTTP_PROXY", "q:1"}}, "http://s.example/", u"p:1"},
        {"HTTP_PROXY", {{"HTTP_PROXY", "q:1"}, {"all_proxy", "r:1"}}, "http://s.example/", u"q:1"},
        {"all_proxy", {{"http_proxy", ""}, {"all_proxy", "r:1"}}, "http://s.example/", u"r:1"},
        {"no_proxy names the host",
         {{"http_proxy", "p:1"}, {"no_proxy", "a.b,s.example"}},
         "http://s.example:8080/x",
         u""},
        {"no_proxy names a domain",
         {{"http_proxy", "p:1"}, {"no_proxy", ".example"}},
         "http://s.example/",
         u""},
        {"no_proxy star", {{"http_proxy", "p:1"}, {"NO_PROXY", "*"}}, "http://s.example/", u""},
        {"no_proxy with a port",
         {{"http_proxy", "p:1"}, {"no_proxy", "127.0.0.1:9"}},
         "http://127.0.0.1:8080/",
         u""},
        {"no_proxy for another host",
         {{"http_proxy", "p:1"}, {"no_proxy", "ample,other.example"}},
         "http://s.example/",
         u"p:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stands in for getenv and reads only the case's map, so the real environment cannot
        // affect the result. Unknown names give nullopt.
        const auto lookup = [&](const char* name) -> std::optional<std::string> {
            const auto found = c.env.find(name);
            return found == c.env.end() ? std::nullopt : std::optional(found->second);
        };
        EXPECT_EQ(EnvironmentProxy(lookup, c.url), c.expected);
    }
}

TEST(SingleProxy, ALinuxOrWindowsListGivesItsHttpEntry) {
    const std::vector<std::pair<std::u16string, std::u16string>> cases = {
        {u"proxy:8080", u"proxy:8080"},         {u"http://proxy:8080", u"http://proxy:8080"},
        {u"p1:8080;p2:8080", u"p1:8080"},       {u"p1:8080 p2:8080", u"p1:8080"},
        {u"http=p1:80;https=p2:443", u"p1:80"}, {u"https=p2:443;HTTP=p1:80", u"p1:80"},
        {u"https=p2:443;p3:81", u"p3:81"},      {u"https=p2:443;ftp=p4:21", u"p2:443"},
        {u"socks=s:1080", u"socks4://s:1080"},
    };
    for (const auto& [text, expected] : cases) {
        // Copies each UTF-16 unit into a char, which keeps these ASCII-only labels readable.
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        EXPECT_EQ(SingleProxy(text), expected);
    }
}

// A stand-in proxy: a second server that answers whatever reaches it.
class TransferProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        proxy.AnswerOthers([](const ReceivedRequest&) { return test::Body("via proxy"); });
        server.Answer("/p", test::Body("direct"));
        // The old value is copied into m_previous because setenv may invalidate the pointer getenv
        // returned. TearDown needs it to put things back.
        const char* previous = std::getenv("http_proxy");
        m_previous = previous ? std::optional<std::string>(previous) : std::nullopt;
        ::setenv("http_proxy", proxy.HostPort().c_str(), 1);
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
    }
    void TearDown() override {
        if (m_previous) {
            ::setenv("http_proxy", m_previous->c_str(), 1);
        } else {
            ::unsetenv("http_proxy");
        }
    }
    // Opens a transfer, applies the proxy text, fetches /p from the real server and returns the
    // body. Failed EXPECTs here do not stop the caller's own checks.
    std::string Get(const std::u16string& proxyText) {
        HttpTransfer transfer;
        EXPECT_TRUE(transfer.Open());
        transfer.SetProxy(proxyText);
        transfer.SetUrl(server.BaseUrl() + "p");
        EXPECT_EQ(transfer.Perform(), 0);
        return std::string(transfer.Response().text());
    }

    TestHttpServer server;
    TestHttpServer proxy;

private:
    std::optional<std::string> m_previous;
};

TEST_F(TransferProxyTest, WithoutAProxyTheEnvironmentIsNotObeyed) {
    // With an empty proxy text the request goes direct even though http_proxy names a live proxy.
    // The proxy's empty request list confirms that.
    EXPECT_EQ(Get(u""), "direct");
    EXPECT_TRUE(proxy.Requests().empty());
}

TEST_F(TransferProxyTest, OfAListTheHttpEntryIsUsed) {
    const std::string dead = "127.0.0.1:1";
    const std::string live = proxy.HostPort();
    const std::string text = "https=" + dead + ";http=" + live;
    const std::u16string list(text.begin(), text.end());
    EXPECT_EQ(Get(list), "via proxy");
    ASSERT_EQ(proxy.Requests().size(), 1u);
    // A request sent through an HTTP proxy carries the absolute URL as its target. That is why the
    // path the proxy saw is the server's full URL, not "/p".
    EXPECT_EQ(proxy.Requests()[0].path, server.BaseUrl() + "p");
}

} // namespace
} // namespace korvane
