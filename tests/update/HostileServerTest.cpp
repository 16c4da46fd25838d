// Update runs through the real main window (offscreen) against a server that misbehaves on the
// raw connection, and against cards that carry links: what the card holds afterwards, the
// messages shown and the time taken.

#include "app/TavrelDlg.h"
#include "net/HttpTransfer.h"
#include "net/Settings.h"
#include "text/UiText.h"
#include "update/protocol/UpdateRecord.h"

#include "tests/support/HostileServer.h"
#include "tests/support/TempDir.h"
#include "tests/update/Distribution.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DistFile;
using test::HttpAnswer;
using test::RawScript;

QString Text(TextId id) {
    return QString::fromStdU16String(UiText(id)).replace("\r\n", "\n");
}

class HostileServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = fs::current_path();
        fs::current_path(card.Path());
        ChooseUiLanguage(1033);
        ResetChannel();
        Settings settings;
        settings.serverUrl = server.BaseUrl();
        SetActiveSettings(settings);
        m_options = DefaultTransferOptions();
        TransferOptions options = m_options;
        options.stallLimit = 2s;
        SetDefaultTransferOptions(options);
        card.Write("pass.ini", "serial=123456789\r\npass=pw\r\n");
        QObject::connect(&m_answerer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box != nullptr && box->isVisible()) {
                messages.push_back(box->text());
                box->button(QMessageBox::Ok)->click();
            }
        });
        m_answerer.start(5);
        server.Script("/script/logsetdir.php", {HttpAnswer("")});
        server.Script("/script/logupload.php", {HttpAnswer("")});
    }
    void TearDown() override {
        m_answerer.stop();
        window.reset();
        SetDefaultTransferOptions(m_options);
        fs::current_path(m_previous);
    }

    // Answers the update script with the list of `files`, and each get request with the
    // file's "BF" answer unless `download` scripts it.
    void Serve(const std::vector<DistFile>& files,
               std::function<std::optional<RawScript>(std::size_t index)> download = {}) {
        std::string list("L\0", 2);
        list += static_cast<char>(files.size() >> 8);
        list += static_cast<char>(files.size() & 0xFF);
        for (const DistFile& file : files) {
            std::array<std::uint8_t, kUpdateRecordSize> bytes;
            EncodeRecord(test::Distribution::RecordOf(file), SizeOrder::BigEndian, bytes);
            list.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        server.Script("/script/update.php", {HttpAnswer(list)});
        server.Script("/script/get.php", [files, download](const std::string& body) {
            const int index = std::stoi(body.substr(2));
            if (index < 0 || static_cast<std::size_t>(index) >= files.size()) {
                return RawScript{HttpAnswer("")};
            }
            if (download) {
                if (auto script = download(static_cast<std::size_t>(index))) {
                    return *script;
                }
            }
            return RawScript{HttpAnswer("BF" + files[static_cast<std::size_t>(index)].content)};
        });
    }

    // Runs one update through "Start update" and returns how long it took.
    std::chrono::milliseconds Run() {
        if (!window) {
            window = std::make_unique<CTavrelDlg>();
            window->OnInitDialog();
            window->show();
        }
        messages.clear();
        const auto start = std::chrono::steady_clock::now();
        window->OnStartUpdate();
        EXPECT_TRUE(QTest::qWaitFor(
            [this] { return !window->IsWorkerRunning() && window->Control(1000)->isEnabled(); },
            60000));
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
    }

    QString Status() const { return window->ControlAs<QPlainTextEdit>(1001)->toPlainText(); }

    test::TempDir card;
    test::TempDir outside; // where nothing may ever be written
    test::HostileServer server;
    std::unique_ptr<CTavrelDlg> window;
    std::vector<QString> messages;

private:
    fs::path m_previous;
    TransferOptions m_options;
    QTimer m_answerer;
};

// A download that announces no length, over HTTP/1.0, and ends early is never installed.
TEST_F(HostileServerTest, ACutDownloadWithoutALengthIsDiscarded) {
    card.Write("big.bin", "old");
    const std::string content(100000, 'n');
    Serve({{"big.bin", content}}, [&](std::size_t) {
        return RawScript{test::Send("HTTP/1.0 200 OK\r\n\r\nBF" + content.substr(0, 5000))};
    });
    Run();
    EXPECT_EQ(messages, (std::vector<QString>{Text(56), Text(62)}));
    EXPECT_TRUE(Status().endsWith(" * 5000 bytes: Error\n\n")) << Status().toStdString();
    EXPECT_EQ(card.Read("big.bin"), "old");
    EXPECT_FALSE(fs::exists(card.Path() / "ver.dat"));
    EXPECT_FALSE(fs::exists(card.Path() / "download.korvane-part"));

    // The same answer, whole, is installed.
    Serve({{"big.bin", content}}, [&](std::size_t) {
        return RawScript{test::Send("HTTP/1.0 200 OK\r\n\r\nBF" + content)};
    });
    Run();
    EXPECT_EQ(messages, std::vector<QString>{Text(64)});
    EXPECT_EQ(card.Read("big.bin"), content);
}

// Links already on the card are never followed when writing: a folder that is a link is refused
// as a folder that cannot be made, and a link at a staging or file name is replaced as a name.
TEST_F(HostileServerTest, LinksOnTheCardAreNeverWrittenThrough) {
    const fs::path victim = outside.Write("victim.txt", "outside");
    fs::create_directories(outside.Path() / "folder");
    fs::create_directory_symlink(outside.Path() / "folder", card.Path() / "Linked");
    fs::create_symlink(victim, card.Path() / "download.korvane-part");
    fs::create_symlink(victim, card.Path() / "ver.dat.korvane-part");
    fs::create_symlink(victim, card.Path() / "a.txt"); // the file's own name is a link
    fs::create_directories(card.Path() / "Reports");
    fs::create_directory_symlink(outside.Path() / "folder", card.Path() / "AppData");
    Serve({{"a.txt", "new a"}, {"Reports\\table.css", "css"}, {"Linked\\x.txt", "x"}});
    Run();
    EXPECT_EQ(messages, (std::vector<QString>{"Cannot create file (1003)", Text(62)}));
    EXPECT_EQ(outside.Read("victim.txt"), "outside");
    EXPECT_TRUE(fs::is_empty(outside.Path() / "folder"));
    // a.txt is now a file of its own; the link is gone, not what it pointed to.
    EXPECT_FALSE(fs::is_symlink(card.Path() / "a.txt"));
    EXPECT_EQ(card.Read("a.txt"), "new a");
    EXPECT_FALSE(fs::exists(fs::symlink_status(card.Path() / "download.korvane-part")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(card.Path() / "ver.dat.korvane-part")));

    // Without the linked folder the run completes, and ver.dat's staging name is no way out.
    fs::create_symlink(victim, card.Path() / "ver.dat.korvane-part");
    fs::create_symlink(victim, card.Path() / "ver.dat");
    Serve({{"a.txt", "new a"}});
    Run();
    EXPECT_EQ(messages, std::vector<QString>{Text(50)});
    Serve({{"a.txt", "newer a"}});
    Run();
    EXPECT_EQ(messages, std::vector<QString>{Text(64)});
    EXPECT_EQ(outside.Read("victim.txt"), "outside");
    EXPECT_FALSE(fs::is_symlink(card.Path() / "ver.dat"));
    EXPECT_EQ(fs::file_size(card.Path() / "ver.dat"), kUpdateRecordSize);
}

// A silent server fails the run within the stall limit and the progress callback's beat; one
// that drips its answer a byte at a time is no stall.
TEST_F(HostileServerTest, SilentAndDrippingServers) {
    struct Case {
        const char* name;
        RawScript updateAnswer;
        bool neverRead;
        std::vector<QString> messages;
    };
    RawScript silent{test::Hold()};
    RawScript headersThenSilence{test::Send("HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nI"),
                                 test::Hold()};
    RawScript dripping{test::Send("HTTP/1.0 200 OK\r\n\r\n")};
    for (const test::RawStep& step : test::Drip("I wrong login", 300ms)) {
        dripping.push_back(step);
    }
    const std::vector<Case> cases = {
        {"reads the request and never answers", silent, false, {Text(41)}},
        {"never reads the request", {}, true, {Text(41)}},
        {"sends the headers and falls silent", headersThenSilence, false, {Text(41)}},
        {"drips its answer", dripping, false, {Text(49)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::HostileServer peer;
        if (c.neverRead) {
            peer.NeverRead();
        }
        peer.Script("/script/update.php", c.updateAnswer);
        Settings settings;
        settings.serverUrl = peer.BaseUrl();
        SetActiveSettings(settings);
        const auto took = Run();
        EXPECT_EQ(messages, c.messages);
        if (c.messages.front() == Text(41)) {
            EXPECT_LT(took, 2s + 1500ms); // the limit, libcurl's one-second beat and some slack
        } else {
            EXPECT_GT(took, 3s); // longer than the limit as a whole
        }
    }
}

// A list of 65535 records, the most a list can hold, is read whole and worked through in order.
TEST_F(HostileServerTest, AListOfTheLargestCount) {
    std::vector<DistFile> files;
    for (int i = 0; i < 65535; ++i) {
        files.push_back({"f" + std::to_string(i), "x"});
    }
    // The first download fails: the run stops there, having accepted the list.
    Serve(files, [](std::size_t) { return RawScript{test::Send("HTTP/1.0 200 OK\r\n\r\nBF")}; });
    Run();
    EXPECT_EQ(messages, (std::vector<QString>{Text(56), Text(62)}));
    EXPECT_TRUE(Status().contains("Downloading file: f0")) << Status().toStdString();
    EXPECT_EQ(server.Bodies("/script/get.php"), (std::vector<std::string>{"f=0", "f=-1"}));
}

// A redirect is not followed: its body is the answer, judged like any other.
TEST_F(HostileServerTest, ARedirectToAnotherHostIsNotFollowed) {
    test::HostileServer other;
    other.Script("/script/update.php", {HttpAnswer("I")});
    server.Script("/script/update.php",
                  {test::Send("HTTP/1.0 302 Found\r\nLocation: " + other.BaseUrl() +
                              "script/update.php\r\nContent-Length: 2\r\n\r\nZz")});
    Run();
    EXPECT_EQ(messages, std::vector<QString>{Text(42)});
    EXPECT_TRUE(other.Bodies("/script/update.php").empty());
}

} // namespace
} // namespace korvane
