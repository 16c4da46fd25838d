// The real program killed with SIGKILL at chosen file-system steps of an update run (a library
// preloaded into it places each kill: the download's write, flush and rename, each step of the
// ver.dat write, the stylesheet copy, the deletion of an uploaded log): every file is old or new
// afterwards, never torn, and the next run completes.

#include "tests/support/TempDir.h"
#include "tests/update/Distribution.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;

using test::Pattern;

class StepKillTest : public ::testing::Test {
protected:
    void SetUp() override {
        dist.files = {{"Data\\file0.bin", Pattern('a', 64 * 1024), 1, 2},
                      {"Reports\\table.css", "new css", 0, 2},
                      {"Data\\file1.bin", Pattern('b', 64 * 1024), 0, 2}};
        oldFiles = {{"Data/file0.bin", Pattern('A', 64 * 1024)},
                    {"Reports/table.css", "old css"},
                    {"Data/file1.bin", Pattern('B', 64 * 1024)}};
        for (std::size_t i = 0; i < dist.files.size(); ++i) {
            DistFile old = dist.files[i];
            old.content = oldFiles[i].second;
            old.revision = 1;
            oldRecords.push_back(test::Distribution::RecordOf(old));
            newRecords.push_back(test::Distribution::RecordOf(dist.files[i]));
        }
    }

    // The card as an earlier update left it, with a stylesheet copy and a log to upload.
    void PrepareCard() {
        fs::remove_all(card.Path());
        fs::create_directories(card.Path());
        for (const auto& [name, content] : oldFiles) {
            card.Write(name, content);
        }
        card.Write("Reports/a/table.css", "old css");
        card.Write("AppData/QVR/Reports/table.css", "old css");
        card.Write("logs/2019/run.log", "log lines");
        card.Write("pass.ini", "serial=123456789\r\npass=pw\r\n");
        card.Write("ver.dat", test::VersionFileBytes(oldRecords));
    }

    // Runs the program in batch mode, killed at `killAt` when it is not empty, its flushes and
    // renames logged to `stepLog` when that is not empty; true when the run ended by itself with
    // success.
    bool RunProgram(const std::string& killAt, const fs::path& stepLog = {}) {
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("KORVANE_SERVER_URL", QString::fromStdString(server.BaseUrl()));
        if (!killAt.empty()) {
            environment.insert("LD_PRELOAD", KORVANE_KILL_AT_STEP);
            environment.insert("KORVANE_KILL_AT", QString::fromStdString(killAt));
        }
        if (!stepLog.empty()) {
            environment.insert("LD_PRELOAD", KORVANE_KILL_AT_STEP);
            environment.insert("KORVANE_STEP_LOG", QString::fromStdString(stepLog.string()));
        }
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(QString::fromStdString(card.Path().string()));
        program.start(KORVANE_PROGRAM, {"b"});
        EXPECT_TRUE(program.waitForStarted(5000));
        if (!program.waitForFinished(60000)) {
            program.kill();
            program.waitForFinished(5000);
            ADD_FAILURE() << "the run did not end";
            return false;
        }
        return program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0;
    }

    void ExpectEveryFileOldOrNew() {
        for (std::size_t i = 0; i < oldFiles.size(); ++i) {
            const std::string content = card.Read(oldFiles[i].first);
            EXPECT_TRUE(content == oldFiles[i].second || content == dist.files[i].content)
                << oldFiles[i].first << " is torn (" << content.size() << " bytes)";
        }
        for (const char* copy : {"Reports/a/table.css", "AppData/QVR/Reports/table.css"}) {
            const std::string content = card.Read(copy);
            EXPECT_TRUE(content == "old css" || content == "new css") << copy << " is torn";
        }
        const std::string versionFile = card.Read("ver.dat");
        EXPECT_TRUE(versionFile == test::VersionFileBytes(oldRecords) ||
                    versionFile == test::VersionFileBytes(newRecords))
            << "ver.dat is torn";
        if (versionFile == test::VersionFileBytes(newRecords)) {
            for (std::size_t i = 0; i < oldFiles.size(); ++i) {
                EXPECT_EQ(card.Read(oldFiles[i].first), dist.files[i].content)
                    << "ver.dat records " << oldFiles[i].first << " before it is in place";
            }
        }
        if (fs::exists(card.Path() / "logs/2019/run.log")) {
            EXPECT_EQ(card.Read("logs/2019/run.log"), "log lines");
        }
    }

    // `masterWasNew`: the killed run had already installed the new master stylesheet. The next
    // run then finds it current and, downloading no stylesheet, spreads nothing: copies the
    // killed run did not reach stay old until the master changes again.
    void ExpectComplete(bool masterWasNew) {
        for (std::size_t i = 0; i < oldFiles.size(); ++i) {
            EXPECT_EQ(card.Read(oldFiles[i].first), dist.files[i].content) << oldFiles[i].first;
        }
        if (!masterWasNew) {
            EXPECT_EQ(card.Read("Reports/a/table.css"), "new css");
            EXPECT_EQ(card.Read("AppData/QVR/Reports/table.css"), "new css");
        }
        EXPECT_EQ(card.Read("ver.dat"), test::VersionFileBytes(newRecords));
        EXPECT_FALSE(fs::exists(card.Path() / "logs/2019/run.log"));
        for (const auto& entry : fs::recursive_directory_iterator(card.Path())) {
            EXPECT_EQ(entry.path().string().find(".korvane-part"), std::string::npos)
                << entry.path();
        }
    }

    using DistFile = test::DistFile;
    test::TempDir card;
    test::TempDir scratch; // outside the card
    test::TestHttpServer server;
    test::Distribution dist{server};
    std::vector<std::pair<std::string, std::string>> oldFiles;
    std::vector<UpdateRecord> oldRecords;
    std::vector<UpdateRecord> newRecords;
};

TEST_F(StepKillTest, EveryFileIsOldOrNewAndTheNextRunCompletes) {
    const char* const steps[] = {
        // The first download: its write, its flush, its rename.
        "before:write:download.korvane-part:1",
        "before:fsync:download.korvane-part:1",
        "before:renameat:download.korvane-part:1",
        "after:renameat:download.korvane-part:1",
        // The folders of the files put in place, flushed together after the last one.
        "before:fsync:/Data:1",
        "after:fsync:/Reports:1",
        // A later download, once earlier files are new.
        "before:renameat:download.korvane-part:3",
        // Each step of the ver.dat write.
        "before:openat:ver.dat.korvane-part:1",
        "after:openat:ver.dat.korvane-part:1",
        "before:write:ver.dat.korvane-part:1",
        "before:fsync:ver.dat.korvane-part:1",
        "before:renameat:ver.dat.korvane-part:1",
        "after:renameat:ver.dat.korvane-part:1",
        // The stylesheet copies.
        "before:write:table.css.korvane-part:1",
        "before:renameat:table.css.korvane-part:1",
        "after:renameat:table.css.korvane-part:2",
        // Around the deletion of an uploaded log.
        "before:remove:run.log:1",
        "after:remove:run.log:1",
    };
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        PrepareCard();
        EXPECT_FALSE(RunProgram(step)) << "the run was not killed: the step never came";
        ExpectEveryFileOldOrNew();
        const bool masterWasNew = card.Read("Reports/table.css") == "new css";
        EXPECT_TRUE(RunProgram(""));
        ExpectComplete(masterWasNew);
    }
}

TEST_F(StepKillTest, EachFileIsFlushedBeforeItsRenameAndItsFolderOnceBeforeVerDat) {
    PrepareCard();
    const fs::path log = scratch.Path() / "steps.log";
    ASSERT_TRUE(RunProgram("", log));
    const fs::path root = fs::canonical(card.Path());
    std::vector<std::string> steps;
    {
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            steps.push_back(line);
        }
    }
    const std::string staging = (root / "download.korvane-part").string();
    const auto versionRename = std::find(steps.begin(), steps.end(),
                                         "renameat " + (root / "ver.dat.korvane-part").string() +
                                             " " + (root / "ver.dat").string());
    ASSERT_NE(versionRename, steps.end());
    // Each download: its content flushed, then renamed into place.
    std::vector<std::string> targets;
    bool contentFlushed = false;
    auto lastRename = steps.begin();
    for (auto step = steps.begin(); step != versionRename; ++step) {
        if (*step == "fsync " + staging) {
            contentFlushed = true;
        } else if (step->starts_with("renameat " + staging + " ")) {
            EXPECT_TRUE(contentFlushed) << *step << " before the content's flush";
            contentFlushed = false;
            targets.push_back(step->substr(std::string("renameat " + staging + " ").size()));
            lastRename = step;
        }
    }
    EXPECT_EQ(targets, (std::vector<std::string>{(root / "Data/file0.bin").string(),
                                                 (root / "Reports/table.css").string(),
                                                 (root / "Data/file1.bin").string()}));
    // Every folder a rename touched (the targets' and the staging file's), flushed once, after
    // the last rename and before ver.dat is put in place.
    for (const fs::path& folder : {root / "Data", root / "Reports", root}) {
        const std::string flush = "fsync " + folder.string();
        EXPECT_EQ(std::count(steps.begin(), versionRename, flush), 1) << folder;
        EXPECT_NE(std::find(lastRename, versionRename, flush), versionRename)
            << folder << " is not flushed between the last rename and ver.dat";
    }
}

} // namespace
} // namespace korvane
