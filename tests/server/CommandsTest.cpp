/*
 * Tests the korvane-server command line by running RunCommand in-process, with a string as
 * standard input and standard output and error gathered in memory. The admin commands are checked
 * against the database they write, and usage errors against the data folder they must not create.
 * The help text is checked against a list of command and option names. The last test spawns the
 * built executable as a real process, waits for it to write its port to a file, sends one update
 * request over HTTP, stops it with SIGTERM and reads its log.
 */
#include "server/Commands.h"

#include "server/Database.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

// Declared so posix_spawn can hand the child this process's own environment.
extern char** environ;

namespace korvane::server {
namespace {

namespace fs = std::filesystem;

// Result of one in-process command: its exit status and everything it wrote to its output and
// error streams.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// The callback passed to RunCommand records whether the command reached the point where serve
// would wait; it must stay false, so a command that would serve is reported instead of blocking
// the test.
Outcome Command(const std::vector<std::string>& args, const std::string& input = {}) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    bool waited = false;
    const int status = RunCommand(args, {in, out, err}, [&] { waited = true; });
    EXPECT_FALSE(waited) << "serve must not be reached here";
    return {status, out.str(), err.str()};
}

// Each test gets a fresh temporary folder, and Data() names a data folder inside it that no
// command has made yet.
class CommandsTest : public ::testing::Test {
protected:
    std::string Data() const { return (dir.Path() / "data").string(); }
    korvane::test::TempDir dir;
};

TEST_F(CommandsTest, AdminCommandsManageTheDevices) {
    // A new serial added without --state is reported as registered.
    Outcome run = Command({"add-device", "SN-100", "secret", "--data", Data()});
    ASSERT_EQ(run.status, kExitOk) << run.err;
    EXPECT_EQ(run.out, "added device SN-100 (registered)\n");

    // The password "-" is read from standard input, and the trailing "\r\n" is dropped, since
    // VerifyPassword("two") succeeds below; the state is given here in the "--state=pending" form.
    run = Command({"add-device", "SN-200", "-", "--data", Data(), "--state=pending"}, "two\r\n");
    ASSERT_EQ(run.status, kExitOk) << run.err;
    // Adding a serial that exists updates it: the state is replaced and so is the password, as the
    // checks on "new" and "secret" show.
    run = Command({"add-device", "SN-100", "new", "--data", Data(), "--state", "unregistered"});
    EXPECT_EQ(run.out, "updated device SN-100 (unregistered)\n");

    std::string error;
    // This handle stays open while the confirm command below changes the device, and FindDevice
    // still sees the new state.
    auto database = Database::Open(Data(), false, error);
    ASSERT_TRUE(database) << error;
    EXPECT_EQ(database->FindDevice("SN-200")->state, DeviceState::Pending);
    EXPECT_TRUE(VerifyPassword("two", database->FindDevice("SN-200")->passwordRecord));
    EXPECT_TRUE(VerifyPassword("new", database->FindDevice("SN-100")->passwordRecord));
    EXPECT_FALSE(VerifyPassword("secret", database->FindDevice("SN-100")->passwordRecord));

    run = Command({"confirm", "SN-200", "--data", Data()});
    EXPECT_EQ(run.status, kExitOk);
    EXPECT_EQ(run.out, "SN-200: pending -> registered\n");
    EXPECT_EQ(database->FindDevice("SN-200")->state, DeviceState::Registered);
    // An unknown serial is a failure of the command, not a usage error.
    EXPECT_EQ(Command({"confirm", "SN-999", "--data", Data()}).status, kExitFailed);

    // A registration and one log are written straight into the database, so list has an e-mail and
    // a log count to show.
    Registration registration;
    registration.fields = {"Ada", "Co", "Shop", "", "1 Road", "Town", "1", "2", "ada@example.com"};
    registration.language = "en";
    ASSERT_TRUE(database->AddRegistration("SN-200", registration));
    ASSERT_TRUE(database->AddLog("SN-200", "2019", "a.log", 10));

    run = Command({"list", "--data", Data()});
    EXPECT_EQ(run.status, kExitOk);
    std::istringstream lines(run.out);
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) {
        rows.push_back(line);
    }
    // Row 0 is taken as a header, and rows 1 and 2 are the devices in serial order.
    ASSERT_GE(rows.size(), 3u);
    // The first 34 characters are the serial padded to 20 columns and the state padded to 14:
    // "SN-100" plus 14 spaces, then "unregistered" plus 2 spaces.
    EXPECT_EQ(rows[1].substr(0, 34), "SN-100              unregistered  ");
    EXPECT_EQ(rows[2].substr(0, 34), "SN-200              pending       ");
    EXPECT_EQ(rows[2].back(), '1'); // one log
    EXPECT_NE(run.out.find("ada@example.com"), std::string::npos);
    // The list shows no password and no hash.
    EXPECT_EQ(run.out.find("pbkdf2"), std::string::npos);
}

// Every case must end with kExitUsage and an error prefixed "korvane-server: ", and must leave the
// data folder uncreated.
TEST_F(CommandsTest, UsageErrorsAreRefusedBeforeAnythingIsWritten) {
    const std::string data = Data();
    const std::string dist = (dir.Path() / "dist").string();
    // The dist folder exists, so each serve case fails on its own options; a missing dist gives
    // kExitFailed instead, as the last check shows.
    fs::create_directories(dist);
    // Cases cover no command, an unknown command, wrong argument counts, serials with "../" or a
    // leading dot, an unknown state, a password with "&" or an empty one, a missing or repeated
    // --data, unknown options and bad serve options.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"add-device", "100", "--data", data},
        {"add-device", "100", "pw", "extra", "--data", data},
        {"add-device", "../100", "pw", "--data", data},
        {"add-device", ".100", "pw", "--data", data},
        {"add-device", "100", "pw", "--data", data, "--state", "confirmed"},
        {"add-device", "100", "pw&batch=1", "--data", data},
        {"add-device", "100", "", "--data", data},
        {"add-device", "100", "pw"},
        {"add-device", "100", "pw", "--data"},
        {"add-device", "100", "pw", "--data", data, "--data", data},
        {"list", "--data", data, "--bogus", "1"},
        {"serve", "--dist", dist},
        {"serve", "--dist", dist, "--data", data, "--listen", "8080"},
        {"serve", "--dist", dist, "--data", data, "--listen", "127.0.0.1:70000"},
        {"serve", "--dist", dist, "--data", data, "--min-client", "341"},
        {"serve", "--dist", dist, "--data", data, "--client-file", dist},
        {"serve", "--dist", dist, "--data", data, "--min-client", "x", "--client-file", dist},
        {"serve", "--dist", dist, "--data", data, "--max-body", "10"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& arg : args) {
            shown += arg + ' ';
        }
        // Names the failing argument list in any assertion message inside the loop.
        SCOPED_TRACE(shown);
        const Outcome run = Command(args);
        EXPECT_EQ(run.status, kExitUsage);
        EXPECT_NE(run.err.find("korvane-server: "), std::string::npos);
        // Checked after each case, so the first case that makes the folder is the one reported.
        EXPECT_FALSE(fs::exists(data));
    }
    // Commands that need an existing data folder do not make one.
    EXPECT_EQ(Command({"list", "--data", data}).status, kExitFailed);
    EXPECT_EQ(Command({"confirm", "100", "--data", data}).status, kExitFailed);
    EXPECT_FALSE(fs::exists(data));
    // A server that cannot start fails without serving.
    EXPECT_EQ(Command({"serve", "--dist", (dir.Path() / "none").string(), "--data", data}).status,
              kExitFailed);
}

// Every command and option name must appear somewhere in the --help output.
TEST_F(CommandsTest, HelpNamesEveryCommandAndOption) {
    const Outcome run = Command({"--help"});
    EXPECT_EQ(run.status, kExitOk);
    for (const char* word :
         {"serve", "add-device", "confirm", "list", "--dist", "--data", "--listen", "--min-client",
          "--client-file", "--manual", "--policy", "--state", "--max-body", "--session-minutes",
          "--port-file", "--quiet"}) {
        EXPECT_NE(run.out.find(word), std::string::npos) << word;
    }
    // "serve --help" prints exactly the same text as the top-level help.
    EXPECT_EQ(Command({"serve", "--help"}).out, run.out);
}

// The program itself: serves until SIGTERM, then ends with status 0.
TEST_F(CommandsTest, TheProgramServesUntilTerminated) {
    // The distribution needs at least one non-empty file, since a folder without files gives no
    // list.
    dir.Write("dist/a.txt", "abc");
    // The device that the HTTP request below logs in as.
    ASSERT_EQ(Command({"add-device", "100", "pw", "--data", Data()}).status, kExitOk);
    const std::string portFile = (dir.Path() / "port").string();
    const std::string log = (dir.Path() / "server.log").string();
    // Listening on port 0 leaves the choice of a free port to the system; the server writes the
    // port it got to the --port-file.
    std::vector<std::string> args = {
        KORVANE_SERVER_EXE, "serve", "--dist",   (dir.Path() / "dist").string(),
        "--data",           Data(),  "--listen", "127.0.0.1:0",
        "--port-file",      portFile};
    // posix_spawn takes a null-terminated array of mutable char pointers; these point into args,
    // which must outlive the spawn call.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output, file descriptor 1, goes to a truncated log file that is read
    // after the server ends.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Polls for at most 1000 tries at 10 ms each; until the server writes the file, it is missing
    // or empty and port stays 0.
    int port = 0;
    for (int i = 0; i < 1000 && port == 0; ++i) {
        std::ifstream in(portFile);
        in >> port;
        if (port == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The request is only made once a port was read; the server is stopped and reaped either way,
    // and the port assertion comes after waitpid, so a failed start does not leave the child
    // running.
    if (port != 0) {
        HttpTransfer transfer;
        ASSERT_TRUE(transfer.Open());
        transfer.SetUrl(
            std::string_view("http://127.0.0.1:" + std::to_string(port) + "/script/update.php"));
        transfer.AppendParam(u"serial=100&pwd=pw&clientversion=340");
        EXPECT_EQ(transfer.Perform(), 0);
        EXPECT_EQ(transfer.Response().size(), 4u + 284);
    }
    // On SIGTERM the program must exit by itself, since WIFEXITED rules out death by signal, and
    // with status 0.
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_NE(port, 0) << "the server never wrote its port";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::ifstream in(log);
    const std::string output{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(output.find("listening on http://127.0.0.1:" + std::to_string(port) + "/"),
              std::string::npos);
    // The access log names the request line and its 200 status.
    EXPECT_NE(output.find("\"POST /script/update.php\" 200"), std::string::npos);
    // The request's password parameter must not appear anywhere in the log.
    EXPECT_EQ(output.find("pw&"), std::string::npos);
}

} // namespace
} // namespace korvane::server
