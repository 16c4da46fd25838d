#include "update/FileCheck.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Whatever the threads examined ahead, every observation the loop takes must be what examining
// the file at that moment gives, however the card changed between Hold and Resume before it.
TEST(FileCheckAheadTest, EveryObservationTakenIsTheCardAsItIsWhenTaken) {
    test::TempDir card;
    std::vector<UpdateRecord> records;
    for (int i = 0; i < 400; ++i) {
        // Names repeat, so that a change made for one record concerns later ones too.
        const std::string name = "d" + std::to_string(i % 7) + "\\f" + std::to_string(i % 150);
        UpdateRecord record;
        SetRecordName(record, name);
        // Two sizes, so that a threshold between them leaves every other file to the loop.
        record.size = i % 2 == 0 ? 4 : 8;
        records.push_back(record);
    }
    const auto pathOf = [&](std::size_t i) {
        return card.Path() / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i % 150));
    };
    for (std::size_t i = 0; i < records.size(); ++i) {
        card.Write(pathOf(i).lexically_relative(card.Path()), "same");
    }
    const VersionIndex noVersionFile;
    std::mt19937 random(7);
    struct Case {
        unsigned threads;
        std::uint32_t loopExaminesBelow; // 0: the threads examine every file
    };
    for (const Case c : {Case{1, 0}, Case{2, 0}, Case{4, 0}, Case{2, 6}}) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, below " +
                     std::to_string(c.loopExaminesBelow));
        FileCheckAhead ahead(records, noVersionFile, card.Path(), c.threads, c.loopExaminesBelow);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const FileObservation taken = ahead.Take(i, pathOf(i));
            ASSERT_EQ(taken, ObserveFile(records[i], pathOf(i), noVersionFile)) << i;
            if (random() % 9 == 0) {
                // As a download does: the card changes only while the threads are held.
                ahead.Hold();
                for (std::size_t j = i + 1; j < records.size() && j < i + 20; j += 3) {
                    const auto relative = pathOf(j).lexically_relative(card.Path());
                    switch (random() % 3) {
                    case 0:
                        card.Write(relative, random() % 2 ? "SAME" : "same");
                        break;
                    case 1:
                        card.Write(relative, "longer");
                        break;
                    default:
                        fs::remove(pathOf(j));
                        break;
                    }
                }
                ahead.Resume();
            }
        }
    }
    // Ended while held, and while the threads are still reading.
    {
        FileCheckAhead ahead(records, noVersionFile, card.Path(), 2, 0);
        ahead.Hold();
    }
    { FileCheckAhead ahead(records, noVersionFile, card.Path(), 2, 0); }
}

} // namespace
} // namespace korvane
