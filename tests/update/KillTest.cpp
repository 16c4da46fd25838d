// The real program, killed with SIGKILL at several moments of an update run from a slow server:
// every file on the card holds its old or its new content, never a torn one, and a later run
// completes the update. Half of the files are judged by their history in ver.dat, so that a run
// killed after the last file but before ver.dat still leaves work (and a new ver.dat) for the next.

#include "tests/support/TempDir.h"
#include "tests/update/Distribution.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 256 * 1024;

std::string Pattern(char seed) {
    return test::Pattern(seed, kFileBytes);
}

class KillTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 4; ++i) {
            const std::string name = "Data\\file" + std::to_string(i) + ".bin";
            const std::uint8_t byHistory = i % 2 == 0 ? 1 : 0;
            test::DistFile file{name, Pattern(static_cast<char>('a' + i)), byHistory, 2};
            // Slow: 16 KiB every 4 ms, about 70 ms a file.
            test::ScriptedAnswer slow = test::Body("BF" + file.content);
            slow.chunkBytes = 16 * 1024;
            slow.chunkDelay = std::chrono::milliseconds(4);
            file.download = slow;
            dist.files.push_back(file);
            oldContent.push_back(Pattern(static_cast<char>('A' + i)));
            card.Write("Data/file" + std::to_string(i) + ".bin", oldContent.back());
            oldRecords.push_back(
                test::Distribution::RecordOf({name, oldContent.back(), byHistory, 1}));
            newRecords.push_back(test::Distribution::RecordOf(file));
        }
        card.Write("pass.ini", "serial=123456789\r\npass=pw\r\n");
        card.Write("ver.dat", test::VersionFileBytes(oldRecords));
    }

    // Starts the program in batch mode in the card folder; kills it once `killNow` holds (looked
    // at every millisecond) or `after` has passed, unless it ended before. Returns true when it
    // ended by itself.
    bool RunProgram(std::chrono::milliseconds after, const std::function<bool()>& killNow = {}) {
        server.ClearRequests();
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("KORVANE_SERVER_URL", QString::fromStdString(server.BaseUrl()));
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(QString::fromStdString(card.Path().string()));
        program.start(KORVANE_PROGRAM, {"b"});
        EXPECT_TRUE(program.waitForStarted(5000));
        const auto deadline = std::chrono::steady_clock::now() + after;
        while (std::chrono::steady_clock::now() < deadline && !(killNow && killNow())) {
            if (program.waitForFinished(1)) {
                return program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0;
            }
        }
        program.kill(); // SIGKILL: nothing of the program runs after this
        program.waitForFinished(5000);
        return false;
    }

    // Whether the get script was asked for record `index` in the current run.
    bool Requested(int index) const {
        const std::vector<std::string> asked = dist.GetRequests();
        return std::find(asked.begin(), asked.end(), std::to_string(index)) != asked.end();
    }

    // Returns how many files hold their new content.
    int ExpectEveryFileOldOrNew() {
        int fresh = 0;
        for (std::size_t i = 0; i < dist.files.size(); ++i) {
            const std::string content = card.Read("Data/file" + std::to_string(i) + ".bin");
            fresh += content == dist.files[i].content ? 1 : 0;
            EXPECT_TRUE(content == oldContent[i] || content == dist.files[i].content)
                << "file " << i << " is torn (" << content.size() << " bytes)";
        }
        const std::string versionFile = card.Read("ver.dat");
        EXPECT_TRUE(versionFile == test::VersionFileBytes(oldRecords) ||
                    versionFile == test::VersionFileBytes(newRecords))
            << "ver.dat is torn";
        return fresh;
    }

    test::TempDir card;
    test::TestHttpServer server;
    test::Distribution dist{server};
    std::vector<std::string> oldContent;
    std::vector<UpdateRecord> oldRecords;
    std::vector<UpdateRecord> newRecords;
};

TEST_F(KillTest, AKilledRunLeavesNoTornFileAndTheNextRunCompletes) {
    // Killed while a download streams (the file after the one just asked for is complete), then
    // at moments that fall wherever this machine's speed puts them.
    bool mixed = false; // a kill left some files new and some old
    for (int during : {1, 3}) {
        SCOPED_TRACE("while record " + std::to_string(during) + " downloads");
        ASSERT_FALSE(RunProgram(std::chrono::seconds(30), [&] { return Requested(during); }))
            << "the run ended before record " << during << " was asked for";
        const int fresh = ExpectEveryFileOldOrNew();
        std::printf("killed while record %d downloads: %d of 4 files new\n", during, fresh);
        mixed = mixed || (fresh > 0 && fresh < 4);
    }
    EXPECT_TRUE(mixed) << "no kill landed between two files";
    for (int moment : {150, 260, 330, 420}) {
        SCOPED_TRACE(moment);
        if (RunProgram(std::chrono::milliseconds(moment))) {
            break; // this machine is fast enough to finish first: nothing more to kill
        }
        const int fresh = ExpectEveryFileOldOrNew();
        std::printf("killed after %d ms: %d of 4 files new\n", moment, fresh);
    }
    EXPECT_TRUE(RunProgram(std::chrono::seconds(60)));
    for (std::size_t i = 0; i < dist.files.size(); ++i) {
        EXPECT_EQ(card.Read("Data/file" + std::to_string(i) + ".bin"), dist.files[i].content);
    }
    EXPECT_EQ(card.Read("ver.dat"), test::VersionFileBytes(newRecords));
    for (const auto& entry : fs::recursive_directory_iterator(card.Path())) {
        EXPECT_EQ(entry.path().string().find(".korvane-part"), std::string::npos) << entry.path();
    }
}

} // namespace
} // namespace korvane
