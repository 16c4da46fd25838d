/*
 * Checks HttpTransfer against a local TestHttpServer: each fixture test has a transfer opened in
 * SetUp, points it at paths on that server, queues parameters, form parts, a proxy or a body sink,
 * calls Perform and then compares both the transfer's Response and what the server recorded.
 * Perform returns 0 on success and nonzero on any failure, including inputs refused before
 * anything is sent. Form parts are added through a static call that acts on whichever transfer
 * SetCurrentTransfer last named. TearDown closes the transfer and checks that every request the
 * server saw carried the updater's user agent.
 */
#include "net/HttpTransfer.h"

#include "tests/support/TempDir.h"
#include "tests/support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace korvane {
namespace {

using test::ReceivedRequest;
using test::ScriptedAnswer;
using test::TestHttpServer;

// Widens each byte to one char16_t, which is right only for ASCII text such as a host and port.
std::u16string U16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

class HttpTransferTest : public ::testing::Test {
protected:
    // Opening first is required; a failed Open ends the test before its body runs.
    void SetUp() override { ASSERT_TRUE(transfer.Open()); }
    void TearDown() override {
        transfer.Close();
        // Whatever reached the server came with the updater's user agent.
        for (const ReceivedRequest& request : server.Requests()) {
            EXPECT_EQ(request.Header("User-Agent"), "orvik-updater/1.0") << request.path;
        }
    }
    // BaseUrl ends with a slash: "script/update.php" reaches the server as "/script/update.php".
    void Url(const std::string& path) { transfer.SetUrl(server.BaseUrl() + path); }

    TestHttpServer server;
    HttpTransfer transfer;
};

// The cookie's attributes are dropped when sent back: "session=abc123; Path=/" returns as
// "session=abc123" on the second request.
TEST_F(HttpTransferTest, CookiesSetByTheServerComeBackOnTheSameTransfer) {
    ScriptedAnswer login;
    login.body = "L";
    login.headers = {{"Set-Cookie", "session=abc123; Path=/"}};
    server.Answer("/script/update.php", login);
    server.Answer("/script/get.php", test::Body("BFx"));

    Url("script/update.php");
    transfer.AppendParam(u"serial=123456789");
    ASSERT_EQ(transfer.Perform(), 0);
    transfer.ClearParams();
    Url("script/get.php");
    transfer.AppendParam(u"f=0");
    ASSERT_EQ(transfer.Perform(), 0);

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].HasHeader("Cookie"));
    EXPECT_EQ(requests[1].Header("Cookie"), "session=abc123");

    // A new transfer starts without the cookies of another.
    HttpTransfer other;
    ASSERT_TRUE(other.Open());
    other.SetUrl(server.BaseUrl() + "script/get.php");
    other.AppendParam(u"f=1");
    ASSERT_EQ(other.Perform(), 0);
    EXPECT_FALSE(server.Requests().back().HasHeader("Cookie"));
}

TEST_F(HttpTransferTest, ParametersAreJoinedAndSentAsAFormEncodedPost) {
    server.Answer("/p", test::Body("ok"));
    Url("p");
    transfer.AppendParam(u"a=1");
    transfer.AppendParam(u"b=2");
    // Encoded parameters are sent as uppercase hex of exactly the given bytes: "abc" with 4 bytes
    // gives "61626300", "\x0A\xFF" gives "0AFF" and a size of 0 gives "none=". Plain parameters go
    // as UTF-8 with no escaping, so "ｱ" becomes EF BD B1 and the "&" in "name=ｱ&x" stays as it is.
    transfer.AppendEncodedParam(u"email", "abc", 4); // the text and its terminating 0
    transfer.AppendEncodedParam(u"raw", "\x0A\xFF", 2);
    transfer.AppendEncodedParam(u"none", "x", 0);
    transfer.AppendParam(u"name=ｱ&x");
    ASSERT_EQ(transfer.Perform(), 0);

    const ReceivedRequest request = server.Requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, "a=1&b=2&email=61626300&raw=0AFF&none=&name=\xEF\xBD\xB1&x");
    EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
    // Reading the data as a C string works because a 0 byte follows the body.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(transfer.Response().data())), "ok");
}

TEST_F(HttpTransferTest, ResponsesAreCollectedWhole) {
    server.Answer("/empty", ScriptedAnswer{});
    server.Answer("/nul", test::Body(std::string("L\0\0\x01z\0", 6)));
    // Appended once but used by both Performs, since nothing clears the parameters between them.
    transfer.AppendParam(u"x=1");

    Url("empty");
    ASSERT_EQ(transfer.Perform(), 0);
    // An empty body leaves no buffer at all, not an empty one.
    EXPECT_EQ(transfer.Response().data(), nullptr);
    EXPECT_EQ(transfer.Response().size(), 0u);

    Url("nul");
    ASSERT_EQ(transfer.Perform(), 0);
    ASSERT_EQ(transfer.Response().size(), 6u);
    EXPECT_EQ(std::memcmp(transfer.Response().data(), "L\0\0\x01z\0", 6), 0);
    EXPECT_EQ(transfer.Response().data()[6], 0); // a 0 byte after the body

    // Resetting returns the response to the same null, empty state.
    transfer.ResetResponse();
    EXPECT_EQ(transfer.Response().data(), nullptr);
}

// The file part is named by the file's last path component, "err.log", and its 14 bytes, embedded
// 0 included, arrive unchanged; a contents part has no filename.
TEST_F(HttpTransferTest, MultipartFormThenParametersOnTheSameTransfer) {
    test::TempDir card;
    const auto file = card.Write("logs/2019/err.log", std::string("line 1\nline\0 2", 14));
    server.Answer("/up", test::Body("stored"));
    server.Answer("/p", test::Body("ok"));
    SetCurrentTransfer(&transfer);

    Url("up");
    EXPECT_EQ(HttpTransfer::AddFormPart("file", FormContent::File, file.string()), 0);
    EXPECT_EQ(HttpTransfer::AddFormPart("name", FormContent::CopyContents, "err.log"), 0);
    ASSERT_EQ(transfer.Perform(), 0);
    EXPECT_EQ(transfer.Response().text(), "stored");

    Url("p");
    transfer.AppendParam(u"f=-1");
    ASSERT_EQ(transfer.Perform(), 0);
    transfer.ClearParams();

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_NE(requests[0].Header("Content-Type").find("multipart/form-data"), std::string::npos);
    ASSERT_EQ(requests[0].parts.size(), 2u);
    EXPECT_EQ(requests[0].parts[0].name, "file");
    EXPECT_EQ(requests[0].parts[0].filename, "err.log");
    EXPECT_EQ(requests[0].parts[0].content, std::string("line 1\nline\0 2", 14));
    EXPECT_EQ(requests[0].parts[1].name, "name");
    EXPECT_EQ(requests[0].parts[1].filename, "");
    EXPECT_EQ(requests[0].parts[1].content, "err.log");
    // The form was used up: the next request is an ordinary form-encoded POST.
    EXPECT_EQ(requests[1].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[1].body, "f=-1");
    EXPECT_TRUE(requests[1].parts.empty());

    SetCurrentTransfer(nullptr);
    // With no current transfer, adding a form part fails.
    EXPECT_NE(HttpTransfer::AddFormPart("name", FormContent::CopyContents, "x"), 0);
}

// A 3 MiB (3u << 20) file part is sent without an Expect header and arrives whole.
TEST_F(HttpTransferTest, LargeUploadsDoNotWaitForAHundredContinue) {
    test::TempDir card;
    const auto file = card.Write("big.bin", std::string(3u << 20, 'x'));
    server.Answer("/up", test::Body("ok"));
    SetCurrentTransfer(&transfer);
    Url("up");
    HttpTransfer::AddFormPart("file", FormContent::File, file.string());
    ASSERT_EQ(transfer.Perform(), 0);
    SetCurrentTransfer(nullptr);
    const ReceivedRequest request = server.Requests().at(0);
    EXPECT_FALSE(request.HasHeader("Expect"));
    ASSERT_EQ(request.parts.size(), 1u);
    EXPECT_EQ(request.parts[0].content.size(), 3u << 20);
}

// With no parameters and no form, the request is a GET.
TEST_F(HttpTransferTest, ATransferWithoutBodyMakesAGet) {
    server.Answer("/manual.pdf", test::Body("%PDF"));
    Url("manual.pdf");
    ASSERT_EQ(transfer.Perform(), 0);
    EXPECT_EQ(server.Requests().at(0).method, "GET");
    EXPECT_EQ(transfer.Response().text(), "%PDF");
    EXPECT_EQ(transfer.ResponseCode(), 200);
}

TEST_F(HttpTransferTest, RequestsGoThroughTheGivenProxy) {
    TestHttpServer proxy;
    proxy.AnswerOthers([](const ReceivedRequest&) { return test::Body("via proxy"); });
    server.Answer("/p", test::Body("direct"));

    transfer.SetProxy(U16(proxy.HostPort()));
    Url("p");
    transfer.AppendParam(u"a=1");
    ASSERT_EQ(transfer.Perform(), 0);
    EXPECT_EQ(transfer.Response().text(), "via proxy");
    ASSERT_EQ(proxy.Requests().size(), 1u);
    // Through a proxy the request line carries the full URL, and the server itself sees nothing.
    EXPECT_EQ(proxy.Requests()[0].path, server.BaseUrl() + "p");
    EXPECT_EQ(proxy.Requests()[0].Header("User-Agent"), "orvik-updater/1.0");
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpTransferTest, EmptyOrOverlongProxyTextsAreIgnored) {
    server.Answer("/p", test::Body("direct"));
    // Each of these proxy texts is skipped and the request reaches the server directly: the empty
    // text, 1023 characters, and 400 three-byte characters making 1200 UTF-8 bytes.
    for (const std::u16string& proxy :
         {std::u16string(), u"127.0.0.1:1" + std::u16string(1023 - 11, u'0'),
          std::u16string(400, u'〒')}) { // 1200 bytes in UTF-8
        SCOPED_TRACE(proxy.size());
        HttpTransfer direct;
        ASSERT_TRUE(direct.Open());
        direct.SetProxy(proxy);
        direct.SetUrl(server.BaseUrl() + "p");
        direct.AppendParam(u"a=1");
        ASSERT_EQ(direct.Perform(), 0);
        EXPECT_EQ(direct.Response().text(), "direct");
    }
}

TEST_F(HttpTransferTest, OverlongUrlsAndParametersAreNeverSent) {
    server.AnswerOthers([](const ReceivedRequest&) { return test::Body("ok"); });
    const std::string base = server.BaseUrl();

    transfer.AppendParam(u"a=1");
    // A URL of exactly kMaxUrlBytes is sent; one byte more fails without a request.
    transfer.SetUrl(base + std::string(HttpTransfer::kMaxUrlBytes - base.size(), 'u'));
    EXPECT_EQ(transfer.Perform(), 0);
    transfer.SetUrl(base + std::string(HttpTransfer::kMaxUrlBytes + 1 - base.size(), 'u'));
    EXPECT_NE(transfer.Perform(), 0);
    transfer.SetUrl(U16(base) + std::u16string(170, u'〒')); // fits in UTF-16, not in UTF-8
    EXPECT_NE(transfer.Perform(), 0);
    // Only the first of the three URLs reached the server.
    EXPECT_EQ(server.Requests().size(), 1u);

    Url("p");
    transfer.ClearParams();
    transfer.AppendParam(u"d=" + std::u16string(HttpTransfer::kMaxParamBytes - 2, u'x'));
    EXPECT_EQ(transfer.Perform(), 0);
    transfer.AppendParam(u""); // "&" makes it one byte too long
    EXPECT_NE(transfer.Perform(), 0);
    EXPECT_EQ(server.Requests().size(), 2u);
    // The parameter text that was sent is exactly kMaxParamBytes long: "d=" plus kMaxParamBytes -
    // 2 bytes.
    EXPECT_EQ(server.Requests()[1].body.size(), HttpTransfer::kMaxParamBytes);
}

// The limit is inclusive: 5000 bytes fail under a 4096 limit and pass under 5000; Open is called
// again on the same object to take new options.
TEST_F(HttpTransferTest, ABodyOverTheLimitFailsTheTransfer) {
    server.Answer("/big", test::Body(std::string(5000, 'b')));
    TransferOptions options;
    options.responseLimit = 4096;
    HttpTransfer limited;
    ASSERT_TRUE(limited.Open(options));
    limited.SetUrl(server.BaseUrl() + "big");
    limited.AppendParam(u"a=1");
    EXPECT_NE(limited.Perform(), 0);

    options.responseLimit = 5000;
    ASSERT_TRUE(limited.Open(options));
    limited.SetUrl(server.BaseUrl() + "big");
    limited.AppendParam(u"a=1");
    EXPECT_EQ(limited.Perform(), 0);
    EXPECT_EQ(limited.Response().size(), 5000u);
}

TEST_F(HttpTransferTest, StalledDroppedAndAbsentServersFail) {
    ScriptedAnswer stalled;
    stalled.body = std::string(1000, 's');
    stalled.stallAfter = 10;
    server.Answer("/stall", stalled);
    ScriptedAnswer dropped;
    dropped.body = std::string(1000, 'd');
    dropped.dropAfter = 100;
    server.Answer("/drop", dropped);

    TransferOptions options;
    options.stallLimit = std::chrono::seconds(1);
    HttpTransfer impatient;
    ASSERT_TRUE(impatient.Open(options));
    impatient.AppendParam(u"a=1");
    const auto start = std::chrono::steady_clock::now();
    impatient.SetUrl(server.BaseUrl() + "stall");
    EXPECT_NE(impatient.Perform(), 0);
    // Far below the stall limit's default: the setting is what ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    impatient.SetUrl(server.BaseUrl() + "drop");
    EXPECT_NE(impatient.Perform(), 0);

    // The server is stopped before the transfer, so nothing accepts on its port.
    TestHttpServer gone;
    const std::string goneUrl = gone.BaseUrl() + "p";
    gone.Stop();
    impatient.SetUrl(goneUrl);
    EXPECT_NE(impatient.Perform(), 0);
}

// The stall limit counts from the last byte received: a server that reads the request and never
// answers fails within the limit and libcurl's one-second progress beat; one that drips a byte at
// a time is no stall, however long it takes.
TEST_F(HttpTransferTest, StallLimitIsTimedFromTheLastByte) {
    ScriptedAnswer silent;
    silent.delay = std::chrono::hours(1);
    server.Answer("/silent", silent);
    ScriptedAnswer dripping;
    dripping.body = std::string(10, 'd');
    dripping.chunkBytes = 1;
    // Ten 1-byte chunks 300 ms apart take about 2.7 s in all, while no single gap comes near the 1
    // s limit.
    dripping.chunkDelay = std::chrono::milliseconds(300);
    server.Answer("/drip", dripping);

    TransferOptions options;
    options.stallLimit = std::chrono::seconds(1);
    HttpTransfer impatient;
    ASSERT_TRUE(impatient.Open(options));
    impatient.AppendParam(u"a=1");
    for (const char* path : {"silent", "drip"}) {
        SCOPED_TRACE(path);
        impatient.SetUrl(server.BaseUrl() + path);
        const auto start = std::chrono::steady_clock::now();
        const TransferResult result = impatient.Perform();
        const auto took = std::chrono::steady_clock::now() - start;
        if (std::string(path) == "silent") {
            EXPECT_NE(result, 0);
            EXPECT_GE(took, std::chrono::seconds(1));
            // The upper bound allows the 1 s limit plus libcurl's one-second progress beat.
            EXPECT_LT(took, std::chrono::milliseconds(2500));
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(impatient.Response().text(), std::string(10, 'd'));
            EXPECT_GT(took, std::chrono::seconds(2)); // longer than the limit as a whole
        }
    }
}

// Counts callback calls and keeps the last downloaded-so-far count, which after a whole transfer
// equals the body size.
struct ProgressLog {
    int calls = 0;
    std::int64_t lastDownNow = 0;
};

int RecordProgress(void* data, std::int64_t, std::int64_t downNow, std::int64_t, std::int64_t) {
    auto* log = static_cast<ProgressLog*>(data);
    ++log->calls;
    log->lastDownNow = downNow;
    return 0;
}

// A nonzero return stops the transfer, making Perform fail.
int AbortProgress(void*, std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
    return 1;
}

TEST_F(HttpTransferTest, ProgressIsReportedAndCanAbort) {
    server.Answer("/f", test::Body(std::string(200000, 'f')));
    ProgressLog log;
    transfer.EnableProgress(&RecordProgress, &log);
    Url("f");
    transfer.AppendParam(u"f=0");
    ASSERT_EQ(transfer.Perform(), 0);
    EXPECT_GT(log.calls, 0);
    EXPECT_EQ(log.lastDownNow, 200000);

    transfer.EnableProgress(&AbortProgress, nullptr);
    EXPECT_NE(transfer.Perform(), 0);
}

// Keeps every byte it is given and refuses a write once the total passes refuseAfter; with 10, the
// first write taking the total over 10 bytes is refused and Perform fails.
class CollectingSink : public BodySink {
public:
    bool Write(const unsigned char* data, std::size_t size) override {
        bytes.append(reinterpret_cast<const char*>(data), size);
        return bytes.size() <= refuseAfter;
    }
    std::string bytes;
    std::size_t refuseAfter = SIZE_MAX;
};

TEST_F(HttpTransferTest, ABodySinkReceivesTheBodyInsteadOfMemory) {
    const std::string content(300000, 'c');
    server.Answer("/f", test::Body("BF" + content));
    CollectingSink sink;
    transfer.SetBodySink(&sink);
    Url("f");
    transfer.AppendParam(u"f=0");
    ASSERT_EQ(transfer.Perform(), 0);
    EXPECT_EQ(sink.bytes, "BF" + content);
    // With a sink set, the body is not also kept in the Response.
    EXPECT_EQ(transfer.Response().size(), 0u);

    CollectingSink refusing;
    refusing.refuseAfter = 10;
    transfer.SetBodySink(&refusing);
    EXPECT_NE(transfer.Perform(), 0);
}

} // namespace
} // namespace korvane
