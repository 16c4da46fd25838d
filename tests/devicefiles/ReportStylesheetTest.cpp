/*
 * Checks InstallReportStylesheet and SpreadStylesheet on a temporary card. The master
 * Reports/table.css must overwrite each existing copy named exactly table.css below Reports, and
 * be written to AppData/QVR/Reports. The master, other files, names in other letter cases and
 * linked folders must stay untouched. LeftoverStaging scans the whole tree afterwards for names
 * ending in kStagingSuffix, none of which may remain.
 */
#include "devicefiles/ReportStylesheet.h"

#include "platform/AtomicFile.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMaster = "body { color: #123456; }\n";

// Names of staging files left anywhere below `root`.
std::string LeftoverStaging(const fs::path& root) {
    // The paths are joined with spaces so that a failing EXPECT lists every leftover; an empty
    // result means none was found.
    std::string found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().ends_with(kStagingSuffix)) {
            found += entry.path().string() + " ";
        }
    }
    return found;
}

TEST(ReportStylesheetTest, OverwritesOnlyExistingCopiesAndNeverTheMaster) {
    test::TempDir card;
    const fs::path master = card.Write("Reports/table.css", kMaster);
    card.Write("Reports/other.txt", "left alone");
    card.Write("Reports/a/table.css", "old a");
    card.Write("Reports/a/b/table.css", "old b");
    card.Write("Reports/a/TABLE.CSS", "upper");
    card.Write("Reports/a/b/Table.css", "mixed");
    card.Write("Reports/c/style.txt", "style");
    // Setting the master's time far into the past makes any rewrite of it show up as a changed
    // time.
    const auto masterTime = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(master, masterTime);

    InstallReportStylesheet(card.Path());

    EXPECT_EQ(card.Read("Reports/a/table.css"), kMaster);
    EXPECT_EQ(card.Read("Reports/a/b/table.css"), kMaster);
    // The name match is case-sensitive: TABLE.CSS and Table.css keep their contents.
    EXPECT_EQ(card.Read("Reports/a/TABLE.CSS"), "upper");
    EXPECT_EQ(card.Read("Reports/a/b/Table.css"), "mixed");
    EXPECT_EQ(card.Read("Reports/c/style.txt"), "style");
    // A folder without a copy does not get a new one.
    EXPECT_FALSE(fs::exists(card.Path() / "Reports/c/table.css"));
    EXPECT_EQ(card.Read("Reports/other.txt"), "left alone");
    // Rewritten with the same bytes it would still carry a new time.
    EXPECT_EQ(card.Read("Reports/table.css"), kMaster);
    EXPECT_EQ(fs::last_write_time(master), masterTime);
    EXPECT_EQ(card.Read("AppData/QVR/Reports/table.css"), kMaster);
    EXPECT_EQ(LeftoverStaging(card.Path()), "");
}

TEST(ReportStylesheetTest, WithoutAMasterNothingIsCopiedButTheAppDataFoldersExist) {
    const struct {
        const char* label;
        bool reportsFolder;
    } cases[] = {{"no Reports folder", false}, {"Reports without table.css", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir card;
        if (c.reportsFolder) {
            card.Write("Reports/a/table.css", "old a");
        }

        InstallReportStylesheet(card.Path());

        // The AppData folders are created even when there is no master to copy into them.
        EXPECT_TRUE(fs::is_directory(card.Path() / "AppData/QVR/Reports"));
        EXPECT_FALSE(fs::exists(card.Path() / "AppData/QVR/Reports/table.css"));
        if (c.reportsFolder) {
            EXPECT_EQ(card.Read("Reports/a/table.css"), "old a");
        }
    }
}

TEST(ReportStylesheetTest, ReplacesTheAppDataCopyFromTheCurrentDirectory) {
    test::TempDir card;
    card.Write("Reports/table.css", kMaster);
    // The old AppData copy is longer than the master. Reading back exactly kMaster shows the file
    // was replaced whole, with no tail of the old text left.
    card.Write("AppData/QVR/Reports/table.css", "an older, longer stylesheet");
    card.Write("AppData/QVR/keep.txt", "keep");
    const fs::path previous = fs::current_path();
    // With no argument the install works from the current directory. That directory is restored
    // right after the call so that later tests run from the usual one.
    fs::current_path(card.Path());

    InstallReportStylesheet(); // the card's root is the current directory

    fs::current_path(previous);
    EXPECT_EQ(card.Read("AppData/QVR/Reports/table.css"), kMaster);
    EXPECT_EQ(card.Read("AppData/QVR/keep.txt"), "keep");
}

TEST(ReportStylesheetTest, LinkedFoldersAreNotFollowed) {
    test::TempDir card;
    card.Write("Reports/table.css", kMaster);
    card.Write("outside/table.css", "outside");
    fs::create_directory_symlink(card.Path() / "outside", card.Path() / "Reports/linked");

    InstallReportStylesheet(card.Path());

    // The copy inside the linked folder keeps its own text, so the walk did not go through the
    // link.
    EXPECT_EQ(card.Read("outside/table.css"), "outside");
    EXPECT_EQ(card.Read("AppData/QVR/Reports/table.css"), kMaster);
}

TEST(ReportStylesheetTest, SpreadingFromASubfolderWalksOnlyThatSubtree) {
    test::TempDir card;
    const fs::path reports = card.Path() / "Reports";
    card.Write("Reports/table.css", kMaster);
    card.Write("Reports/a/table.css", "old a");
    card.Write("Reports/a/b/table.css", "old b");
    card.Write("Reports/c/table.css", "old c");

    // The first argument is where the master lies and the second is the folder to walk. Only a's
    // subtree changes, and no AppData is created, since that step belongs to
    // InstallReportStylesheet.
    SpreadStylesheet(reports, reports / "a");

    EXPECT_EQ(card.Read("Reports/a/table.css"), kMaster);
    EXPECT_EQ(card.Read("Reports/a/b/table.css"), kMaster);
    EXPECT_EQ(card.Read("Reports/c/table.css"), "old c");
    EXPECT_FALSE(fs::exists(card.Path() / "AppData"));
}

} // namespace
} // namespace korvane
