// The updater replacing itself, end to end with real processes: the built program copied onto a
// card as "korvane.exe", a newer copy offered by the server, the relaunch, the swap of the
// program files and the update the new program runs by itself.

#include "update/signing/Signature.h"

#include "tests/server/ServerHarness.h"
#include "tests/support/TestHttpServer.h"
#include "tests/update/Distribution.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace korvane {
namespace {

namespace fs = std::filesystem;

class SelfReplaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        keys = harness.dir.Path() / "keys";
        card = harness.dir.Path() / "card";
        fs::create_directories(keys);
        fs::create_directories(card);
        // The publisher's key and certificate exist only for this test.
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
            (keys / "key.pem").string() + "' -out '" + (keys / "cert.pem").string() +
            "' -days 2 -subj /CN=korvane-test-publisher >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
        fs::copy_file(KORVANE_PROGRAM, card / "korvane.exe");
        fs::permissions(card / "korvane.exe", fs::perms::owner_all, fs::perm_options::add);
        original = harness.dir.Read(card / "korvane.exe");
        std::ofstream(card / "pass.ini") << "serial=123456789\r\npass=pw\r\n";
        std::string error;
        ASSERT_TRUE(SignProgram(KORVANE_PROGRAM, keys / "signed.exe",
                                harness.dir.Read(keys / "cert.pem"),
                                harness.dir.Read(keys / "key.pem"), error))
            << error;
        signedProgram = harness.dir.Read(keys / "signed.exe");
    }

    void TearDown() override { KillCardProcesses(); }

    // The relaunched program ends its run with a message box nobody answers here.
    void KillCardProcesses() {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::error_code ec;
            if (fs::read_symlink(entry.path() / "cwd", ec) == card) {
                ::kill(std::atoi(entry.path().filename().c_str()), SIGKILL);
            }
        }
    }

    // Starts the card's korvane.exe (or `executable`) in the card in batch mode; it ends by
    // itself once it has relaunched.
    void StartUpdater(const std::string& serverUrl, fs::path executable = {}) {
        if (executable.empty()) {
            executable = card / "korvane.exe";
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("KORVANE_SERVER_URL", QString::fromStdString(serverUrl));
        environment.insert("KORVANE_PUBLISHER_CERT",
                           QString::fromStdString((keys / "cert.pem").string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString(keys.string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(keys.string()));
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(QString::fromStdString(card.string()));
        program.start(QString::fromStdString(executable.string()), {"b"});
        ASSERT_TRUE(program.waitForStarted(5000));
    }

    // Waits until `done` holds, for at most 30 s.
    static bool WaitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 600; ++i) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return done();
    }

    // What the card holds, for a failure's message.
    std::string CardListing() const {
        std::string listing;
        for (const auto& entry : fs::recursive_directory_iterator(card)) {
            listing += entry.path().lexically_relative(card).string();
            if (entry.is_regular_file()) {
                const std::string content = harness.dir.Read(entry.path());
                listing += content == signedProgram ? " (signed program)"
                           : content == original
                               ? " (original program)"
                               : " (" + std::to_string(content.size()) + " bytes)";
            }
            listing += "\n";
        }
        return listing;
    }

    bool Swapped() const {
        return fs::exists(card / "data.txt") &&
               harness.dir.Read(card / "korvane.exe") == signedProgram &&
               !fs::exists(card / "new_korvane.exe") && !fs::exists(card / "old_korvane.exe");
    }

    server::test::ServerHarness harness;
    fs::path keys;
    fs::path card;
    std::string original;
    std::string signedProgram;
    QProcess program;
};

TEST_F(SelfReplaceTest, ASignedUpdaterInTheListReplacesTheRunningOne) {
    harness.Put("Support/updater/korvane.exe", signedProgram);
    harness.Put("data.txt", "handled by the new updater");
    harness.Start();
    harness.AddDevice("123456789", "pw");
    StartUpdater(harness.server->BaseUrl());
    ASSERT_TRUE(program.waitForFinished(30000)) << "the first updater did not close";
    EXPECT_EQ(program.exitCode(), 0);
    // The new program swapped the files and ran the update that fetched the rest.
    EXPECT_TRUE(WaitFor([this] { return Swapped(); })) << CardListing();
    EXPECT_EQ(harness.dir.Read(card / "data.txt"), "handled by the new updater");
    EXPECT_EQ(harness.dir.Read(card / "Support/updater/korvane.exe"), signedProgram);
}

TEST_F(SelfReplaceTest, AnUnsignedUpdaterIsNeverStarted) {
    harness.Put("Support/updater/korvane.exe", original + "a newer build, unsigned");
    harness.Put("data.txt", "handled by the new updater");
    harness.Start();
    harness.AddDevice("123456789", "pw");
    StartUpdater(harness.server->BaseUrl());
    // The copy is staged, fails its check, and the window stays open with its message.
    EXPECT_TRUE(WaitFor([this] { return fs::exists(card / "new_korvane.exe"); }));
    EXPECT_FALSE(program.waitForFinished(1500));
    EXPECT_EQ(harness.dir.Read(card / "korvane.exe"), original);
    EXPECT_FALSE(fs::exists(card / "data.txt"));
    EXPECT_FALSE(fs::exists(card / "old_korvane.exe"));
}

TEST_F(SelfReplaceTest, AClientUpdateAnswerReplacesTheRunningUpdater) {
    test::TestHttpServer server;
    std::atomic<int> queries{0};
    const std::string url = server.BaseUrl();
    server.Answer("/script/update.php", [&](const test::ReceivedRequest&) {
        if (queries++ == 0) {
            return test::Body("Client Update: " + url + "client/korvane.exe");
        }
        std::string list("L\0\0\x01", 4);
        std::string record(284, '\0');
        record.replace(0, 8, "data.txt");
        record[251] = 26; // size of "handled by the new updater"
        list += record;   // its digest differs from any content: always downloaded
        return test::Body(list);
    });
    server.Answer("/client/korvane.exe", test::Body(signedProgram));
    server.Answer("/script/get.php", [](const test::ReceivedRequest& request) {
        return test::Body(request.body == "f=0" ? "BFhandled by the new updater" : "");
    });
    StartUpdater(url);
    ASSERT_TRUE(program.waitForFinished(30000)) << "the first updater did not close";
    EXPECT_TRUE(WaitFor([this] { return Swapped(); }));
    EXPECT_GE(queries.load(), 2);
    KillCardProcesses(); // before the server goes: it would wait for the program's connection
}

TEST_F(SelfReplaceTest, AnUpdaterFromOutsideTheCardRelaunchesAtMostOnce) {
    // The first updater runs from elsewhere (an installed copy), and the card's own program is
    // missing or cannot be swapped: the list's updater is fetched and started once, then the card
    // is brought up to date and nothing asks for the updater again.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool swapped; // else the new program stays under its new_ name beside the old one
    };
    const std::vector<Case> cases = {
        {"no korvane.exe on the card", [this] { fs::remove(card / "korvane.exe"); }, true},
        {"a folder left as old_korvane.exe blocks the swap",
         [this] { fs::create_directories(card / "old_korvane.exe" / "x"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* leftover : {"data.txt", "ver.dat", "Support", "new_korvane.exe",
                                     "old_korvane.exe", "korvane.exe"}) {
            fs::remove_all(card / leftover);
        }
        fs::copy_file(KORVANE_PROGRAM, card / "korvane.exe");
        c.prepare();
        test::TestHttpServer server;
        test::Distribution dist{server};
        dist.files = {{"Support\\updater\\korvane.exe", signedProgram},
                      {"data.txt", "handled by the new updater"}};
        auto updateQueries = [&server] {
            const auto requests = server.Requests();
            return std::count_if(requests.begin(), requests.end(), [](const auto& request) {
                return request.path == "/script/update.php";
            });
        };
        StartUpdater(server.BaseUrl(), KORVANE_PROGRAM);
        ASSERT_TRUE(program.waitForFinished(30000)) << "the first updater did not close";
        EXPECT_TRUE(WaitFor([this] { return fs::exists(card / "ver.dat"); })) << CardListing();
        // A relaunch loop would go on asking; the relaunched updater stays with its last box.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(updateQueries(), 2) << CardListing();
        EXPECT_EQ(harness.dir.Read(card / "data.txt"), "handled by the new updater");
        EXPECT_TRUE(harness.dir.Read(card / "korvane.exe") ==
                    (c.swapped ? signedProgram : original))
            << CardListing();
        EXPECT_EQ(fs::exists(card / "new_korvane.exe"), !c.swapped) << CardListing();
        KillCardProcesses(); // before the server goes: it would wait for the program's connection
    }
}

} // namespace
} // namespace korvane
