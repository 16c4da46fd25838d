/*
 * Unit tests for the updater's two self-replacement steps, run against temporary card folders with
 * no processes or server. StageNewUpdater copies the list's updater from Support/updater into
 * new_korvane.exe and answers with a code. FinishUpdaterSwap, given the running program's path,
 * renames the program files in the card folder or leaves them as they were. A recording front end
 * collects any message these steps show.
 */
#include "update/SelfUpdate.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Stands in for the window: each shown message is kept and answered Ok, the policy question is
// refused, and every other call does nothing.
class RecordingWindow : public FrontEnd {
public:
    void PostMessage(unsigned, int) override {}
    MessageResult ShowMessage(std::u16string_view text, MessageIcon, MessageButtons) override {
        messages.emplace_back(text);
        return MessageResult::Ok;
    }
    void ShowControl(int, bool) override {}
    bool AskPolicyAgreement() override { return false; }
    void RunRegistrationDialog(HttpTransfer&) override {}
    std::vector<std::u16string> messages;
};

TEST(StageNewUpdater, CopiesTheListsUpdaterWholeOrReportsWhy) {
    test::TempDir card;
    RecordingWindow window;
    EXPECT_EQ(StageNewUpdater(window, card.Path()), -1); // no copy in the list's place

    card.Write("Support/updater/korvane.exe", "");
    EXPECT_EQ(StageNewUpdater(window, card.Path()), 2); // an empty copy falls short
    EXPECT_FALSE(fs::exists(card.Path() / "new_korvane.exe"));

    card.Write("Support/updater/korvane.exe", std::string(300000, 'n'));
    // A staging left by an earlier run is overwritten by the new copy, not kept.
    card.Write("new_korvane.exe", "an older staging");
    EXPECT_EQ(StageNewUpdater(window, card.Path()), 0);
    EXPECT_EQ(card.Read("new_korvane.exe"), std::string(300000, 'n'));
    EXPECT_NE(fs::status(card.Path() / "new_korvane.exe").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    // One window served all three calls, so neither the missing nor the empty copy showed a
    // message; their reasons come back only as the codes -1 and 2.
    EXPECT_TRUE(window.messages.empty());
}

struct SwapCase {
    const char* name;
    std::u16string ownName;
    std::vector<std::pair<std::string, std::string>> before; // file, content
    // An empty expected content means the file must not exist after the swap.
    std::vector<std::pair<std::string, std::string>> after;  // content "" = absent
    // True where the swap gives up only after waiting out kSwapDeadline.
    bool waitsForTheDeadline;
};

TEST(FinishUpdaterSwap, SwapsTheProgramFilesOrLeavesThemAsTheyWere) {
    const std::vector<SwapCase> cases = {
        {"started as korvane.exe",
         u"korvane.exe",
         {{"korvane.exe", "old"}, {"new_korvane.exe", "new"}},
         {{"korvane.exe", "old"}, {"new_korvane.exe", "new"}, {"old_korvane.exe", ""}},
         false},
        {"started as new_korvane.exe",
         u"new_korvane.exe",
         {{"korvane.exe", "old"}, {"new_korvane.exe", "new"}},
         {{"korvane.exe", "new"}, {"new_korvane.exe", ""}, {"old_korvane.exe", ""}},
         false},
        {"no korvane.exe on the card: the new program only takes its name",
         u"new_korvane.exe",
         {{"new_korvane.exe", "new"}},
         {{"korvane.exe", "new"}, {"new_korvane.exe", ""}, {"old_korvane.exe", ""}},
         false},
        {"a leftover old_korvane.exe blocks the swap",
         u"new_korvane.exe",
         {{"korvane.exe", "old"}, {"new_korvane.exe", "new"}, {"old_korvane.exe", "older"}},
         {{"korvane.exe", "old"}, {"new_korvane.exe", "new"}, {"old_korvane.exe", "older"}},
         true},
        {"its own file cannot be renamed: the old program is put back",
         u"renamed_away.exe",
         {{"korvane.exe", "old"}},
         {{"korvane.exe", "old"}, {"old_korvane.exe", ""}},
         true},
    };
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir card;
        for (const auto& [file, content] : c.before) {
            card.Write(file, content);
        }
        // Only the name at the end of this path changes between cases; the files renamed are those
        // under card.Path(), whatever folder the path names.
        const std::u16string modulePath = u"/media/card/" + c.ownName;
        const auto start = std::chrono::steady_clock::now();
        FinishUpdaterSwap(modulePath, card.Path());
        const auto elapsed = std::chrono::steady_clock::now() - start;
        for (const auto& [file, content] : c.after) {
            SCOPED_TRACE(file);
            EXPECT_EQ(fs::exists(card.Path() / file), !content.empty());
            EXPECT_EQ(card.Read(file), content);
        }
        // Swaps that finish, or that have nothing to do, return before the deadline; a leftover
        // old_korvane.exe or an own file that cannot be renamed makes the call wait the whole
        // kSwapDeadline.
        EXPECT_EQ(elapsed >= kSwapDeadline, c.waitsForTheDeadline);
    }
}

// Both paths are shorter than "korvane.exe" (11 characters), so the card's program must stay as it
// is and no old_ file may appear.
TEST(FinishUpdaterSwap, APathShorterThanTheProgramNameSwapsNothing) {
    test::TempDir card;
    card.Write("korvane.exe", "old");
    FinishUpdaterSwap(u"k.exe", card.Path());
    FinishUpdaterSwap(u"", card.Path());
    EXPECT_EQ(card.Read("korvane.exe"), "old");
    EXPECT_FALSE(fs::exists(card.Path() / "old_korvane.exe"));
}

} // namespace
} // namespace korvane
