// Registration end to end with real processes: korvane-server serving, an unregistered device
// whose owner registers through the program's window, the server's own list and confirm
// commands, then an update run of the korvane program that now receives the file list.

#include "tests/support/TempDir.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The fixture lays out a temporary tree. "card" is the device's working directory, "data" is the
// server's store, "runtime" serves as XDG_RUNTIME_DIR, and "dist" holds the files the server hands
// out.
class RegistrationProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        card = dir.Path() / "card";
        data = dir.Path() / "data";
        runtime = dir.Path() / "runtime";
        fs::create_directories(card);
        fs::create_directories(runtime);
        // Limited to owner-only access because the XDG base directory rules expect a runtime
        // directory that only its owner can reach.
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        dir.Write("dist/data.txt", "the device's software");
        // The serial and password written here, with CRLF line ends, match the device the test
        // adds to the server.
        std::ofstream(card / "pass.ini") << "serial=123456789\r\npass=pw\r\n";
    }
    void TearDown() override {
        // Asks the server to stop and waits up to five seconds before killing it, so no server
        // outlives the test.
        if (server.state() != QProcess::NotRunning) {
            server.terminate();
            if (!server.waitForFinished(5000)) {
                server.kill();
                server.waitForFinished();
            }
        }
    }

    // Runs a korvane-server command to its end; its standard output.
    std::string ServerCommand(const QStringList& arguments, const QByteArray& input = {}) {
        QProcess command;
        command.start(KORVANE_SERVER_EXE, arguments);
        EXPECT_TRUE(command.waitForStarted(5000));
        command.write(input);
        // Closing the write channel after the input lets a command that reads standard input see
        // its end instead of waiting.
        command.closeWriteChannel();
        EXPECT_TRUE(command.waitForFinished(30000));
        EXPECT_EQ(command.exitCode(), 0) << command.readAllStandardError().toStdString();
        return command.readAllStandardOutput().toStdString();
    }

    void StartServer() {
        const QString portFile = QString::fromStdString((dir.Path() / "port").string());
        // Listening on port 0 lets the system pick a free port, which the server writes to the
        // port file. The file is polled up to 200 times at 50 ms, about 10 seconds.
        server.start(KORVANE_SERVER_EXE,
                     {"serve", "--dist", QString::fromStdString((dir.Path() / "dist").string()),
                      "--data", QString::fromStdString(data.string()), "--listen", "127.0.0.1:0",
                      "--port-file", portFile, "--quiet"});
        ASSERT_TRUE(server.waitForStarted(5000));
        for (int i = 0; i < 200 && dir.Read("port").empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const std::string port = dir.Read("port");
        ASSERT_FALSE(port.empty()) << "the server did not start";
        // std::stoi reads the leading digits and ignores anything after them, such as a trailing
        // newline.
        baseUrl = "http://127.0.0.1:" + std::to_string(std::stoi(port)) + "/";
    }

    // Runs `program` in the card's root against the server; its standard output.
    std::string RunOnCard(const QString& program, const QStringList& arguments) {
        QProcess process;
        // Copies the real environment, then forces a windowless Qt platform and the C locale. Both
        // URLs point at the test server, and the config and runtime folders are placed inside the
        // temporary tree.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("LC_ALL", "C");
        environment.insert("KORVANE_SERVER_URL", QString::fromStdString(baseUrl));
        environment.insert("KORVANE_POLICY_URL", QString::fromStdString(baseUrl));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString(dir.Path().string()));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.string()));
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(QString::fromStdString(card.string()));
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForStarted(5000));
        const bool ended = process.waitForFinished(60000);
        // After 60 seconds the process is killed so a stuck window cannot hang the suite. The test
        // still fails through EXPECT_TRUE(ended).
        if (!ended) {
            process.kill();
            process.waitForFinished();
        }
        EXPECT_TRUE(ended) << program.toStdString() << " did not end";
        EXPECT_EQ(process.exitCode(), 0);
        return process.readAllStandardOutput().toStdString();
    }

    korvane::test::TempDir dir;
    fs::path card;
    fs::path data;
    fs::path runtime;
    QProcess server;
    std::string baseUrl;
};

TEST_F(RegistrationProcessTest, AnOwnerRegistersAndTheConfirmedDeviceIsUpdated) {
    const QString dataDir = QString::fromStdString(data.string());
    // Adds the device as unregistered, with its password "pw" given on standard input.
    ServerCommand({"add-device", "123456789", "-", "--data", dataDir, "--state", "unregistered"},
                  "pw\n");
    StartServer();

    // The probe's output must show the policy page opened from the runtime folder, the
    // confirm-email box, and all driver steps used up.
    const std::string shown = RunOnCard(KORVANE_REGISTRATION_PROBE, {});
    EXPECT_NE(
        shown.find("opened: " + (runtime / "VORANEX_Korvane_3.4.0/privacy_policy.html").string()),
        std::string::npos)
        << shown;
    EXPECT_NE(shown.find("box: Please check your email for confirmation message and try again\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("steps left: 0"), std::string::npos) << shown;
    EXPECT_FALSE(fs::exists(runtime / "VORANEX_Korvane_3.4.0")); // Accept deleted it

    const std::string listed = ServerCommand({"list", "--data", dataDir});
    // The server's list must show the registration as pending with every non-empty field the probe
    // typed. Field 1011 was left empty and is not checked.
    EXPECT_NE(listed.find("pending"), std::string::npos) << listed;
    for (const char* field : {"Alice Example", "Example Works", "Tool Shop", "1 Main Street",
                              "Springfield", "555-0100", "555-0101", "alice@example.com"}) {
        EXPECT_NE(listed.find(field), std::string::npos) << field << "\n" << listed;
    }

    // Until the owner confirms, an update run is told the registration is pending; after it,
    // the run receives the file list and brings the card up to date.
    ServerCommand({"confirm", "123456789", "--data", dataDir});
    (void)RunOnCard(KORVANE_PROGRAM, {"b"});
    // Only after confirm does an update run copy dist/data.txt onto the card, so its contents
    // prove the confirmed device received the file list.
    EXPECT_EQ(dir.Read(card / "data.txt"), "the device's software");
}

} // namespace
