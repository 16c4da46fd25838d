#include "server/UpdateServer.h"
#include "server/ServerLog.h"

#include "server/Commands.h"
#include "server/Database.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/Loopback.h"
#include "update/protocol/UpdateProtocol.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace korvane::server::test {
namespace {

std::string Md5(const std::string& bytes) {
    std::array<unsigned char, 16> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr);
    return std::string(digest.begin(), digest.end());
}

// The bytes of the record at `index` of a file-list answer.
std::string Record(const std::string& answer, std::size_t index) {
    return answer.substr(4 + 284 * index, 284);
}

std::string Padded(const std::string& text, std::size_t width) {
    std::string field = text;
    field.resize(width, '\0');
    return field;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The nine fields as the updater's registration dialog posts them.
void AppendRegistration(HttpTransfer& transfer, const std::array<std::string, 9>& values) {
    for (std::size_t i = 0; i < kRegistrationKeys.size(); ++i) {
        const std::string key(kRegistrationKeys[i]);
        transfer.AppendEncodedParam(Utf8ToUtf16(key), values[i].c_str(),
                                    static_cast<int>(values[i].size() + 1));
    }
}

const std::array<std::string, 9> kOwner = {"Ada",      "\xE3\x81\x82 Co.", "Shop 1",
                                           "",         "1 Road",           "Town",
                                           "0123-456", "0123-457",         "ada@example.com"};

class UpdateServerTest : public ::testing::Test {
protected:
    ServerHarness harness;
};

TEST_F(UpdateServerTest, TheFileListIsByteExact) {
    const std::string big(300, 'x');
    harness.Put("Support/updater/korvane.exe", "abc");
    harness.Put("Data/big.bin", big);
    harness.Put("korvane-manifest.txt", "Data/big.bin | rev-7 | 1\n");
    harness.Start();
    harness.AddDevice("123456789", "pw");

    httplib::Client http("127.0.0.1", harness.server->Port());
    const auto result = http.Post("/script/update.php", "serial=123456789&pwd=pw&clientversion=340",
                                  "application/x-www-form-urlencoded");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/octet-stream");
    const std::string& answer = result->body;

    ASSERT_EQ(answer.size(), 4u + 2 * 284);
    EXPECT_EQ(answer[0], 'L');
    EXPECT_EQ(answer.substr(2, 2), std::string("\x00\x02", 2));

    const std::string first = Record(answer, 0);
    EXPECT_EQ(first.substr(0, 248), Padded("Data\\big.bin", 248));
    EXPECT_EQ(first.substr(248, 4), std::string("\x00\x00\x01\x2c", 4)); // 300, MSB first
    EXPECT_EQ(first.substr(252, 15), Padded("rev-7", 15));
    EXPECT_EQ(first[267], '\x01');
    EXPECT_EQ(first.substr(268, 16), Md5(big));

    // The updater's own copy, with the revision derived from its content.
    const std::string second = Record(answer, 1);
    EXPECT_EQ(second.substr(0, 248), Padded("Support\\updater\\korvane.exe", 248));
    EXPECT_EQ(second.substr(248, 4), std::string("\x00\x00\x00\x03", 4));
    EXPECT_EQ(second.substr(252, 15), Md5("abc").substr(0, 15));
    EXPECT_EQ(second[267], '\x00');
    EXPECT_EQ(second.substr(268, 16), Md5("abc"));

    // The updater's own reading agrees.
    const auto parsed =
        ParseFileList(reinterpret_cast<const unsigned char*>(answer.data()), answer.size());
    ASSERT_EQ(parsed.status, FileListStatus::Ok);
    EXPECT_EQ(parsed.records[0].size, 300u);
}

TEST_F(UpdateServerTest, AnswersByLoginStateAndClientVersion) {
    harness.Put("a.txt", "abc");
    harness.OfferClient("NEW UPDATER");
    harness.Start();
    harness.AddDevice("100", "p&w=d%41");
    harness.AddDevice("200", "pw", DeviceState::Unregistered);
    harness.AddDevice("300", "pw", DeviceState::Pending);

    struct Case {
        std::string body;
        UpdateAnswerKind kind; // as the updater classifies the answer
    };
    const auto request = [](const char16_t* serial, const char16_t* password, bool notify,
                            bool batch) {
        return Utf16ToUtf8(BuildUpdateRequest(serial, password, notify, batch));
    };
    const std::vector<Case> cases = {
        {"serial=100&pwd=p&w=d%41&clientversion=341", UpdateAnswerKind::FileList},
        {"serial=100&pwd=p&w=d%41&notify=1&batch=1&clientversion=999", UpdateAnswerKind::FileList},
        {request(u"100", u"p&w=d%41", true, true), UpdateAnswerKind::ClientUpdate},
        {"serial=100&pwd=p&w=dA&clientversion=341", UpdateAnswerKind::WrongLogin},
        {"serial=100&pwd=&clientversion=341", UpdateAnswerKind::WrongLogin},
        {"serial=999&pwd=p&w=d%41&clientversion=341", UpdateAnswerKind::WrongLogin},
        {"serial=200&pwd=pw&clientversion=341", UpdateAnswerKind::RegistrationRequired},
        {request(u"200", u"pw", false, false), UpdateAnswerKind::ClientUpdate},
        {"serial=300&pwd=pw&notify=1&clientversion=341", UpdateAnswerKind::RegistrationPending},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Client client(harness);
        client.Post("script/update.php", c.body);
        const ResponseBuffer& answer = client.transfer.Response();
        EXPECT_EQ(ClassifyUpdateAnswer(answer.data(), answer.size()), c.kind)
            << answer.text().substr(0, 40);
    }

    // The client-update answer names the new updater at the address the client used.
    Client client(harness);
    client.Post("script/update.php", request(u"100", u"p&w=d%41", false, false));
    const std::string url =
        ClientUpdateUrl(client.transfer.Response().data(), client.transfer.Response().size());
    EXPECT_EQ(url, "http://" + harness.Authority() + "/client/korvane.exe");
    // The updater fetches it with a transfer of its own.
    Client download(harness);
    EXPECT_EQ(download.Get(url), "NEW UPDATER");
}

TEST_F(UpdateServerTest, GetRequestsReferToTheListTheirSessionReceived) {
    harness.Put("b.txt", "second");
    harness.Put("c.txt", "third");
    harness.Start();
    harness.AddDevice("100", "pw");

    Client early(harness);
    ASSERT_EQ(early.Update("100", "pw").size(), 4u + 2 * 284);
    // A file that sorts first arrives after the early client got its list.
    harness.Put("a.txt", "first");
    Client late(harness);
    ASSERT_EQ(late.Update("100", "pw").size(), 4u + 3 * 284);

    EXPECT_EQ(early.Post("script/get.php", "f=0"), "BFsecond");
    EXPECT_EQ(late.Post("script/get.php", "f=0"), "BFfirst");
    EXPECT_EQ(early.Post("script/get.php", "f=1"), "BFthird");
    EXPECT_EQ(late.Post("script/get.php", "f=2"), "BFthird");

    // An index beyond the session's own list.
    EXPECT_TRUE(StartsWith(early.Post("script/get.php", "f=2"), "Error: "));
    EXPECT_EQ(early.Status(), 400);

    EXPECT_EQ(early.Post("script/get.php", "f=-1"), "");
    EXPECT_EQ(early.Status(), 200);

    // A transfer that never sent the update request has no session.
    Client stranger(harness);
    EXPECT_TRUE(StartsWith(stranger.Post("script/get.php", "f=0"), "Error: "));
    EXPECT_EQ(stranger.Status(), 403);
}

TEST_F(UpdateServerTest, RegistrationIsDecodedStoredAndAnsweredWithDone) {
    harness.Put("a.txt", "abc");
    harness.Start();
    harness.AddDevice("200", "pw", DeviceState::Unregistered);

    Client client(harness);
    ASSERT_EQ(client.Update("200", "pw")[0], 'U');
    // The registration carries no login: the session cookie of the query names the device.
    client.transfer.ClearParams();
    client.transfer.SetUrl(std::string_view(harness.Url("script/register.php")));
    AppendRegistration(client.transfer, kOwner);
    client.transfer.AppendParam(u"lang=en");
    ASSERT_EQ(client.transfer.Perform(), 0);
    EXPECT_EQ(client.transfer.Response().text(), " Done");

    const auto stored = harness.database->Registrations("200");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].form.fields, kOwner);
    EXPECT_EQ(stored[0].form.language, "en");
    EXPECT_EQ(harness.database->FindDevice("200")->state, DeviceState::Pending);
    EXPECT_EQ(client.Update("200", "pw")[0], 'P');

    // Confirmation by the admin command opens the way to the file list.
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(RunCommand({"confirm", "200", "--data", harness.options.dataDir.string()},
                         {in, out, err}, [] {}),
              kExitOk)
        << err.str();
    EXPECT_EQ(client.Update("200", "pw")[0], 'L');
}

TEST_F(UpdateServerTest, ARefusedRegistrationChangesNothing) {
    harness.Put("a.txt", "abc");
    harness.Start();
    harness.AddDevice("200", "pw", DeviceState::Unregistered);

    auto incomplete = kOwner;
    incomplete[8].clear(); // email is required
    Client client(harness);
    ASSERT_EQ(client.Update("200", "pw")[0], 'U');
    client.transfer.ClearParams();
    client.transfer.SetUrl(std::string_view(harness.Url("script/register.php")));
    AppendRegistration(client.transfer, incomplete);
    ASSERT_EQ(client.transfer.Perform(), 0);
    EXPECT_EQ(client.transfer.Response().text(), "Error: empty field email");
    EXPECT_EQ(client.Status(), 400);

    // A complete form without a session.
    Client stranger(harness);
    stranger.transfer.SetUrl(std::string_view(harness.Url("script/register.php")));
    AppendRegistration(stranger.transfer, kOwner);
    ASSERT_EQ(stranger.transfer.Perform(), 0);
    EXPECT_EQ(stranger.Status(), 403);

    EXPECT_TRUE(harness.database->Registrations("200").empty());
    EXPECT_EQ(harness.database->FindDevice("200")->state, DeviceState::Unregistered);
}

class LogUploadTest : public UpdateServerTest {
protected:
    void SetUp() override {
        harness.Put("a.txt", "abc");
        harness.Start();
        harness.AddDevice("100", "pw");
        ASSERT_EQ(client.Update("100", "pw")[0], 'L');
        SetCurrentTransfer(&client.transfer);
    }
    void TearDown() override { SetCurrentTransfer(nullptr); }

    // Uploads a file as the log upload does: a file part and a name part, in that order.
    std::string Upload(const std::string& name, const std::string& content, bool withName = true) {
        const auto local = harness.dir.Write("card/" + std::to_string(++m_uploads), content);
        client.transfer.ClearParams();
        EXPECT_EQ(HttpTransfer::AddFormPart("file", FormContent::File, local.string()), 0);
        if (withName) {
            EXPECT_EQ(HttpTransfer::AddFormPart("name", FormContent::CopyContents, name), 0);
        }
        client.transfer.SetUrl(std::string_view(harness.Url("script/logupload.php")));
        EXPECT_EQ(client.transfer.Perform(), 0);
        return std::string(client.transfer.Response().text());
    }
    std::string SetDir(const std::string& folder) {
        return client.Post("script/logsetdir.php", "dir=" + folder);
    }
    // Every file below the device's log folder, relative to it, with its content.
    std::map<std::string, std::string> Stored() const {
        std::map<std::string, std::string> files;
        const fs::path root = harness.options.dataDir / "logs";
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file()) {
                std::ifstream in(it->path(), std::ios::binary);
                files[it->path().lexically_relative(root).generic_string()] =
                    std::string(std::istreambuf_iterator<char>(in), {});
            }
        }
        return files;
    }

    Client client{harness};

private:
    int m_uploads = 0;
};

TEST_F(LogUploadTest, FilesLandInTheFolderNamedLastForTheSession) {
    EXPECT_EQ(Upload("top.log", "0"), "OK");
    EXPECT_EQ(SetDir("2019"), "");
    EXPECT_EQ(Upload("a.log", "1"), "OK");
    EXPECT_EQ(SetDir("2019/05"), "");
    EXPECT_EQ(Upload("b & c.log", "2"), "OK");
    EXPECT_EQ(Upload("a.log", "3"), "OK");

    const std::map<std::string, std::string> expected = {{"100/top.log", "0"},
                                                         {"100/2019/a.log", "1"},
                                                         {"100/2019/05/b & c.log", "2"},
                                                         {"100/2019/05/a.log", "3"}};
    EXPECT_EQ(Stored(), expected);
    const auto logs = harness.database->Logs("100");
    ASSERT_EQ(logs.size(), 4u);
    EXPECT_EQ(logs[0].folder, "");
    EXPECT_EQ(logs[2].folder, "2019/05");
    EXPECT_EQ(logs[2].name, "b & c.log");
    EXPECT_EQ(logs[2].size, 1);

    // Another device's session keeps its own folder.
    harness.AddDevice("101", "pw");
    Client other(harness);
    ASSERT_EQ(other.Update("101", "pw")[0], 'L');
    SetCurrentTransfer(&other.transfer);
    other.transfer.ClearParams();
    HttpTransfer::AddFormPart("file", FormContent::File, harness.dir.Write("card/x", "4").string());
    HttpTransfer::AddFormPart("name", FormContent::CopyContents, "x.log");
    other.transfer.SetUrl(std::string_view(harness.Url("script/logupload.php")));
    ASSERT_EQ(other.transfer.Perform(), 0);
    EXPECT_EQ(Stored().at("101/x.log"), "4");
}

TEST_F(LogUploadTest, NamesThatCouldLeaveTheirFolderAreRefusedAndStoreNothing) {
    ASSERT_EQ(SetDir("2019"), "");
    for (const char* name : {"..", ".", "", "x/y", "../y", "x\\y", "/etc/passwd"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(StartsWith(Upload(name, "bad"), "Error: "));
        EXPECT_EQ(client.Status(), 400);
    }
    EXPECT_TRUE(StartsWith(Upload("", "bad", false), "Error: "));
    for (const char* folder : {"../..", "/tmp", "2019/../../x", "a\\b"}) {
        SCOPED_TRACE(folder);
        EXPECT_TRUE(StartsWith(SetDir(folder), "Error: "));
        EXPECT_EQ(client.Status(), 400);
    }
    EXPECT_TRUE(Stored().empty());
    EXPECT_TRUE(harness.database->Logs("100").empty());

    // After a refused folder the device's uploads are refused too (it keeps them), instead of
    // landing in the previous folder where they could replace a file of the same name.
    EXPECT_TRUE(StartsWith(Upload("ok.log", "fine"), "Error: "));
    EXPECT_EQ(client.Status(), 409);
    EXPECT_TRUE(Stored().empty());
    ASSERT_EQ(SetDir("2019"), "");
    EXPECT_EQ(Upload("ok.log", "fine"), "OK");
    EXPECT_EQ(Stored(), (std::map<std::string, std::string>{{"100/2019/ok.log", "fine"}}));

    // Without a session nothing is accepted.
    Client stranger(harness);
    EXPECT_EQ(stranger.Post("script/logsetdir.php", "dir=x").substr(0, 7), "Error: ");
    EXPECT_EQ(stranger.Status(), 403);
}

TEST_F(UpdateServerTest, BodiesWithoutALengthAndLinkedFilesAreRefused) {
    harness.Put("a.txt", "a");
    harness.Start();
    harness.AddDevice("123456789", "pw");
    // A link in the distribution could serve anything on the server's machine.
    fs::create_symlink("/etc/hostname", harness.options.distDir / "linked.txt");
    httplib::Client http("127.0.0.1", harness.server->Port());
    const auto list = http.Post("/script/update.php", "serial=123456789&pwd=pw&clientversion=340",
                                "application/x-www-form-urlencoded");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->body.size(), 4u + 284u); // a.txt alone
    // A chunked body announces no length, so the size cap could not hold: it is refused, and
    // the client that is still sending it gets the answer.
    const auto chunked = http.Post(
        "/script/logupload.php",
        [](size_t offset, httplib::DataSink& sink) {
            if (offset < 4096) {
                sink.write(std::string(1024, 'x').data(), 1024);
            } else {
                sink.done();
            }
            return true;
        },
        "application/octet-stream");
    ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
    EXPECT_EQ(chunked->status, 411);
    EXPECT_FALSE(fs::exists(harness.options.dataDir / "logs"));
}

// Sends `pieces` on one connection to 127.0.0.1:port, pausing between them so that the server
// reads each on its own, and returns the statuses of the answers received until the server
// closes the connection.
std::vector<int> RawExchange(int port, const std::vector<std::string>& pieces) {
    std::vector<int> statuses;
    const int fd = korvane::test::ConnectLoopback(port);
    if (fd < 0) {
        ADD_FAILURE() << "cannot connect";
        return statuses;
    }
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    for (const std::string& piece : pieces) {
        // The server may have ended the connection already: what it answered still counts.
        ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::string received;
    char buffer[4096];
    for (ssize_t count; (count = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        received.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    // Each answer: the status line, the headers, then Content-Length bytes.
    while (received.size() >= 12 && StartsWith(received, "HTTP/1.1 ")) {
        statuses.push_back(std::stoi(received.substr(9, 3)));
        const std::size_t end = received.find("\r\n\r\n");
        const std::size_t length = received.find("Content-Length: ");
        if (end == std::string::npos || length == std::string::npos || length > end) {
            break;
        }
        received.erase(0, end + 4 + std::stoul(received.substr(length + 16)));
    }
    EXPECT_TRUE(received.empty()) << received.substr(0, 80);
    return statuses;
}

TEST_F(UpdateServerTest, ARefusedBodyIsNeverTakenForTheNextRequest) {
    harness.Put("a.txt", "abc");
    harness.options.maxBodyBytes = 4096;
    harness.Start();
    harness.AddDevice("100", "pw");

    // A whole update request, hidden in the bodies below: answering it would count as a visit.
    const std::string form = "serial=100&pwd=pw&clientversion=340";
    const std::string hidden = "POST /script/update.php HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                               std::to_string(form.size()) + "\r\n\r\n" + form;
    // The hidden request as a chunk, its size line and its data sent apart.
    std::ostringstream size;
    size << std::hex << hidden.size() << "\r\n";
    const std::string hiddenSize = size.str();
    const std::string hiddenData = hidden + "\r\n";
    const std::string chunked =
        "POST /script/logsetdir.php HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string next = "GET /priv-policy/usr-reg/en/ HTTP/1.1\r\nHost: x\r\n"
                             "Connection: close\r\n\r\n";
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<int> statuses;
        // The connection is ended with some of the request unread: the client's system may
        // throw the answer away.
        bool answerMayBeLost = false;
    };
    const std::vector<Case> cases = {
        // Read to its end and dropped: the connection stays in step for the next request.
        {"chunked", {chunked, hiddenSize, hiddenData, "0\r\n\r\n", next}, {411, 200}},
        {"chunked to a path without a script",
         {"PUT /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", hiddenSize,
          hiddenData, "0\r\n\r\n", next},
         {411, 200}},
        // Without a length or a transfer coding a request has no body: what follows is the next
        // request.
        {"no length", {"POST /script/get.php HTTP/1.1\r\nHost: x\r\n\r\n", next}, {411, 200}},
        // Longer than the cap: the server reads no further and ends the connection.
        {"chunked over the cap",
         {chunked, "1388\r\n" + std::string(5000, 'x') + "\r\n", hiddenSize, hiddenData,
          "0\r\n\r\n", next},
         {411},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<int> statuses = RawExchange(harness.server->Port(), c.pieces);
        if (!(c.answerMayBeLost && statuses.empty())) {
            EXPECT_EQ(statuses, c.statuses);
        }
    }
    EXPECT_EQ(harness.database->FindDevice("100")->lastSeen, "");
}

TEST_F(UpdateServerTest, ABodyOverTheCapIsRefusedAndStoresNothing) {
    harness.Put("a.txt", "abc");
    harness.options.maxBodyBytes = 4096;
    harness.Start();
    harness.AddDevice("100", "pw");
    Client client(harness);
    ASSERT_EQ(client.Update("100", "pw")[0], 'L');

    SetCurrentTransfer(&client.transfer);
    client.transfer.ClearParams();
    HttpTransfer::AddFormPart("file", FormContent::File,
                              harness.dir.Write("big.log", std::string(8000, 'x')).string());
    HttpTransfer::AddFormPart("name", FormContent::CopyContents, "big.log");
    client.transfer.SetUrl(std::string_view(harness.Url("script/logupload.php")));
    const int result = client.transfer.Perform();
    SetCurrentTransfer(nullptr);
    // The server may close the connection before the whole body is sent; if the answer arrives,
    // it names the reason.
    if (result == 0) {
        EXPECT_EQ(client.Status(), 413);
        EXPECT_TRUE(StartsWith(std::string(client.transfer.Response().text()), "Error: "));
    }
    EXPECT_FALSE(fs::exists(harness.options.dataDir / "logs"));
    EXPECT_TRUE(harness.database->Logs("100").empty());
}

// A body announced over the cap, or with a length that is no plain number, is answered 413 at
// once, without waiting for the body (none is sent here), and the connection ends.
TEST_F(UpdateServerTest, ABodyAnnouncedOverTheCapIsRefusedAtOnce) {
    harness.Put("a.txt", "abc");
    harness.options.maxBodyBytes = 4096;
    harness.Start();
    for (const char* length :
         {"4097", "300000000", "-1", "18446744073709551617", "99999999999999999999999", "12x"}) {
        SCOPED_TRACE(length);
        const auto start = std::chrono::steady_clock::now();
        const auto statuses =
            RawExchange(harness.server->Port(),
                        {std::string("POST /script/logupload.php HTTP/1.1\r\nHost: x\r\n"
                                     "Content-Length: ") +
                         length + "\r\n\r\n"});
        EXPECT_EQ(statuses, std::vector<int>{413});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
    EXPECT_FALSE(fs::exists(harness.options.dataDir / "logs"));
}

// Clients that send half a request and hold the connection open are dropped after the read
// time-out, so more of them than the server has workers delay a login by that time at most.
TEST_F(UpdateServerTest, HeldOpenHalfRequestsLeaveLoginsAnswered) {
    harness.Put("a.txt", "abc");
    harness.Start();
    harness.AddDevice("100", "pw");
    std::vector<int> sockets;
    for (int i = 0; i < 20; ++i) {
        const int fd = korvane::test::ConnectLoopback(harness.server->Port());
        ASSERT_GE(fd, 0);
        const std::string half = "POST /script/update.php HTTP/1.1\r\nHost: x\r\n";
        ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        sockets.push_back(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    Client client(harness);
    EXPECT_EQ(client.Update("100", "pw")[0], 'L');
    // Each is dropped after the read time-out and the keep-alive wait that follows (5 s each);
    // before, a half request held its worker for 35 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    for (const int fd : sockets) {
        ::close(fd);
    }
}

TEST_F(UpdateServerTest, FilesArriveWholeOnKeptAliveAndPipelinedConnections) {
    // Larger than a socket's buffers, so that the sending waits for the reader many times.
    std::string large(6 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>((i * 7919) >> 3);
    }
    harness.Put("a.bin", large);
    harness.Put("b.txt", "x");
    harness.Start();
    harness.AddDevice("100", "pw");

    Client client(harness);
    ASSERT_EQ(client.Update("100", "pw").size(), 4u + 2 * 284);
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(client.Post("script/get.php", "f=0") == "BF" + large);
        EXPECT_EQ(client.Post("script/get.php", "f=1"), "BFx");
    }

    // Ranges of an answer, one ending inside its "BF" prefix.
    httplib::Client http("127.0.0.1", harness.server->Port());
    const auto login = http.Post("/script/update.php", "serial=100&pwd=pw&clientversion=340",
                                 "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    const httplib::Headers cookie = {
        {"Cookie", login->get_header_value("Set-Cookie")
                       .substr(0, login->get_header_value("Set-Cookie").find(';'))}};
    for (const auto& [range, expected] :
         std::vector<std::pair<std::string, std::string>>{{"bytes=0-0", "B"},
                                                          {"bytes=1-3", "F" + large.substr(0, 2)},
                                                          {"bytes=2-4", large.substr(0, 3)}}) {
        SCOPED_TRACE(range);
        httplib::Headers headers = cookie;
        headers.emplace("Range", range);
        const auto part =
            http.Post("/script/get.php", headers, "f=0", "application/x-www-form-urlencoded");
        ASSERT_TRUE(part);
        EXPECT_EQ(part->status, 206);
        EXPECT_EQ(part->body, expected);
    }

    // Two requests in one segment: the second must not be lost with the first one's read.
    const std::string page = "GET /priv-policy/usr-reg/en/ HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string last = "GET /priv-policy/usr-reg/jp/ HTTP/1.1\r\nHost: x\r\n"
                             "Connection: close\r\n\r\n";
    EXPECT_EQ(RawExchange(harness.server->Port(), {page + page + last}),
              (std::vector<int>{200, 200, 200}));
}

TEST_F(UpdateServerTest, AnEmptyClientFileIsAnsweredAtOnce) {
    harness.Put("a.txt", "abc");
    harness.OfferClient("");
    harness.Start();
    httplib::Client http("127.0.0.1", harness.server->Port());
    http.set_read_timeout(5, 0);
    const auto answer = http.Get("/client/korvane.exe");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "");
}

TEST_F(UpdateServerTest, StopEndsIdleKeptAliveConnectionsAtOnce) {
    harness.Put("a.txt", "abc");
    harness.Start();
    std::vector<int> sockets;
    for (int i = 0; i < 8; ++i) {
        const int fd = korvane::test::ConnectLoopback(harness.server->Port());
        ASSERT_GE(fd, 0);
        if (i % 2 == 0) {
            // Half of them answered once and kept alive, half never sent anything.
            const std::string page = "GET /priv-policy/usr-reg/en/ HTTP/1.1\r\nHost: x\r\n\r\n";
            ::send(fd, page.data(), page.size(), MSG_NOSIGNAL);
            char buffer[4096];
            ASSERT_GT(::recv(fd, buffer, sizeof buffer, 0), 0);
        }
        sockets.push_back(fd);
    }
    const auto start = std::chrono::steady_clock::now();
    harness.server->Stop();
    // Without a wake-up each worker would sit out its keep-alive wait (5 s).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    for (const int fd : sockets) {
        ::close(fd);
    }
}

TEST_F(UpdateServerTest, StagingFilesOfCutUploadsAreRemovedAtStart) {
    harness.Put("a.txt", "abc");
    const fs::path folder = harness.options.dataDir / "logs" / "100" / "2019";
    harness.dir.Write(fs::path("data/logs/100/2019/a.log"), "kept");
    harness.dir.Write(fs::path("data/logs/100/2019/a.log.0123abcd.korvane-part"), "cut");
    harness.dir.Write(fs::path("data/logs/100/b.log.ffff0000.korvane-part"), "cut");
    // A link of that name goes as a name; what it points to stays.
    const fs::path outside = harness.dir.Write("outside.txt", "outside");
    fs::create_symlink(outside, folder / "c.log.00000000.korvane-part");
    harness.Start();
    EXPECT_TRUE(fs::exists(folder / "a.log"));
    EXPECT_FALSE(fs::exists(folder / "a.log.0123abcd.korvane-part"));
    EXPECT_FALSE(fs::exists(harness.options.dataDir / "logs/100/b.log.ffff0000.korvane-part"));
    EXPECT_FALSE(fs::is_symlink(folder / "c.log.00000000.korvane-part"));
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(UpdateServerTest, TheManualScriptNamesThePdfForAValidLogin) {
    harness.Put("a.txt", "abc");
    const std::string pdf = "%PDF-1.4\n% a manual\n";
    harness.options.manualFile = harness.dir.Write("docs/guide.pdf", pdf);
    harness.Start();
    harness.AddDevice("100", "p&w");

    Client client(harness);
    const std::string answer = client.Post("script/manual.php", "serial=100&pwd=p&w");
    EXPECT_EQ(answer, "PDF AT: http://" + harness.Authority() + "/manual/guide.pdf");
    Client document(harness);
    EXPECT_EQ(document.Get(answer.substr(8)), pdf);

    for (const char* body : {"serial=100&pwd=p", "serial=101&pwd=p&w", "serial=100"}) {
        SCOPED_TRACE(body);
        EXPECT_TRUE(StartsWith(client.Post("script/manual.php", body), "Error: "));
    }
}

TEST_F(UpdateServerTest, WithoutAManualTheScriptSaysSo) {
    harness.Put("a.txt", "abc");
    harness.Start();
    harness.AddDevice("100", "pw");
    Client client(harness);
    EXPECT_EQ(client.Post("script/manual.php", "serial=100&pwd=pw"),
              "Error: no manual is published");
}

TEST_F(UpdateServerTest, PolicyPagesCarryTheMarkerAndTheirLogo) {
    harness.Put("a.txt", "abc");
    harness.Start();
    Client client(harness);
    for (const std::string language : {"en", "jp"}) {
        SCOPED_TRACE(language);
        const std::string page = client.Get(harness.Url("priv-policy/usr-reg/" + language + "/"));
        EXPECT_EQ(client.Status(), 200);
        // The updater looks for the marker within one line.
        std::istringstream lines(page);
        bool found = false;
        for (std::string line; std::getline(lines, line);) {
            found =
                found || line.find("content=\"QX user-reg privacy policy\"") != std::string::npos;
        }
        EXPECT_TRUE(found);
        EXPECT_NE(page.find("qx-logo/qx-logo_QX_0.6.png"), std::string::npos);
        const std::string logo = client.Get(
            harness.Url("priv-policy/usr-reg/" + language + "/qx-logo/qx-logo_QX_0.6.png"));
        EXPECT_EQ(client.Status(), 200);
        EXPECT_TRUE(StartsWith(logo, "\x89PNG\r\n\x1a\n"));
    }
    client.Get(harness.Url("priv-policy/usr-reg/de/"));
    EXPECT_EQ(client.Status(), 404);
}

TEST_F(UpdateServerTest, APolicyFolderReplacesTheBuiltInPages) {
    harness.Put("a.txt", "abc");
    harness.options.policyDir = harness.dir.Path() / "policy";
    harness.dir.Write("policy/jp/index.html", "<meta content=\"QX user-reg privacy policy\">jp");
    harness.dir.Write("policy/jp/qx-logo/qx-logo_QX_0.6.png", "LOGO");
    harness.Start();
    Client client(harness);
    EXPECT_EQ(client.Get(harness.Url("priv-policy/usr-reg/jp/")),
              "<meta content=\"QX user-reg privacy policy\">jp");
    EXPECT_EQ(client.Get(harness.Url("priv-policy/usr-reg/jp/qx-logo/qx-logo_QX_0.6.png")), "LOGO");
    // The English page was not replaced.
    EXPECT_NE(client.Get(harness.Url("priv-policy/usr-reg/en/")).find("lang=\"en\""),
              std::string::npos);
}

TEST_F(UpdateServerTest, NoPasswordIsStoredInClearText) {
    const std::string password = "Cl3ar-T3xt&Pa55=w0rd";
    harness.Put("a.txt", "abc");
    harness.options.manualFile = harness.dir.Write("guide.pdf", "%PDF");
    harness.Start();
    std::istringstream in(password + "\n");
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(RunCommand({"add-device", "100", "-", "--data", harness.options.dataDir.string(),
                          "--state", "unregistered"},
                         {in, out, err}, [] {}),
              kExitOk)
        << err.str();

    // Every exchange that carries the password, and one that stores a registration.
    Client client(harness);
    ASSERT_EQ(client.Update("100", password)[0], 'U');
    client.transfer.ClearParams();
    client.transfer.SetUrl(std::string_view(harness.Url("script/register.php")));
    AppendRegistration(client.transfer, kOwner);
    ASSERT_EQ(client.transfer.Perform(), 0);
    ASSERT_EQ(client.transfer.Response().text(), " Done");
    ASSERT_TRUE(
        StartsWith(client.Post("script/manual.php", "serial=100&pwd=" + password), "PDF AT: "));
    client.transfer.Close(); // no idle connection for the server to wait out
    harness.server->Stop();

    std::size_t examined = 0;
    for (const auto& entry : fs::recursive_directory_iterator(harness.options.dataDir)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(file), {}};
        EXPECT_EQ(bytes.find(password), std::string::npos) << entry.path();
        EXPECT_EQ(bytes.find("Cl3ar-T3xt"), std::string::npos) << entry.path();
        examined += bytes.size();
    }
    EXPECT_GT(examined, 0u);
    EXPECT_TRUE(StartsWith(harness.database->FindDevice("100")->passwordRecord, "pbkdf2-sha256$"));
}

// Holds the first bytes of a download until released, so that another client's whole run has
// to happen while this download is in the middle.
class HeldSink : public BodySink {
public:
    bool Write(const unsigned char* data, std::size_t size) override {
        std::unique_lock lock(m_mutex);
        if (!m_started) {
            m_started = true;
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_released; });
        }
        m_bytes.append(reinterpret_cast<const char*>(data), size);
        return true;
    }
    void WaitUntilStarted() {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_started; });
    }
    void Release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    std::size_t Received() {
        std::lock_guard lock(m_mutex);
        return m_bytes.size();
    }
    std::string Bytes() {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_started = false;
    bool m_released = false;
    std::string m_bytes;
};

TEST_F(UpdateServerTest, TwoClientsAtOnce) {
    std::string big(32u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7 / 5);
    }
    harness.Put("big.bin", big);
    harness.Put("small.txt", "small");
    harness.Start();
    harness.AddDevice("100", "one");
    harness.AddDevice("200", "two");

    Client first(harness);
    ASSERT_EQ(first.Update("100", "one")[0], 'L');
    HeldSink sink;
    first.transfer.SetBodySink(&sink);
    std::thread download([&] { EXPECT_EQ(first.Post("script/get.php", "f=0"), ""); });
    sink.WaitUntilStarted();

    // A whole exchange of another device while the first download is held.
    Client second(harness);
    EXPECT_EQ(second.Update("200", "two")[0], 'L');
    EXPECT_EQ(second.Post("script/get.php", "f=1"), "BFsmall");
    EXPECT_EQ(second.Post("script/get.php", "f=-1"), "");
    EXPECT_LT(sink.Received(), big.size());

    sink.Release();
    download.join();
    const std::string received = sink.Bytes();
    ASSERT_EQ(received.size(), big.size() + 2);
    EXPECT_EQ(received.substr(0, 2), "BF");
    EXPECT_TRUE(received.compare(2, std::string::npos, big) == 0);
}

TEST_F(UpdateServerTest, BadUpdateRequestsChangeNothing) {
    harness.Put("a.txt", "abc");
    harness.Start();
    harness.AddDevice("100", "pw");
    for (const char* body :
         {"serial=100&pwd=pw", "serial=100&pwd=pw&clientversion=x",
          "pwd=pw&serial=100&clientversion=340", "serial=100&clientversion=340", "f=0"}) {
        SCOPED_TRACE(body);
        Client client(harness);
        EXPECT_TRUE(StartsWith(client.Post("script/update.php", body), "Error: "));
        EXPECT_EQ(client.Status(), 400);
        // No session came of it.
        client.Post("script/get.php", "f=0");
        EXPECT_EQ(client.Status(), 403);
    }
    EXPECT_EQ(harness.database->FindDevice("100")->lastSeen, "");

    // A wrong password neither starts a session nor counts as a visit.
    Client client(harness);
    EXPECT_EQ(client.Update("100", "wrong")[0], 'I');
    client.Post("script/get.php", "f=0");
    EXPECT_EQ(client.Status(), 403);
    EXPECT_EQ(harness.database->FindDevice("100")->lastSeen, "");
}

} // namespace
} // namespace korvane::server::test

namespace korvane::server::test {
namespace {

TEST(ServerLogTest, ControlCharactersFromRequestsCannotForgeALine) {
    std::ostringstream out;
    ServerLog log(&out);
    log.Line("update: serial 1\r\nlisten: fake line\x7f");
    EXPECT_EQ(out.str(), "update: serial 1\\x0d\\x0alisten: fake line\\x7f\n");
}

} // namespace
} // namespace korvane::server::test
