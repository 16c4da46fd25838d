/*
 * Tests how ParseManifest reads per-file revisions and flags, and how Distribution turns a folder
 * into the file list offered to updaters. Scan walks the folder and names files with backslashes,
 * in sorted order, leaving out the top-level manifest, empty files and names that cannot be
 * written in a record. Digests are kept in the Database and reused while a file's size and
 * modification time stay the same. The returned snapshot is shared while nothing changes, and its
 * file-name list is shared while only contents change. Small helpers turn records back into names
 * and digests into hex so that results can be compared as text.
 */
#include "server/Distribution.h"
#include "server/Database.h"
#include "server/ServerLog.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::server {
namespace {

namespace fs = std::filesystem;

// MD5("abc") and MD5("xyz"), RFC 1321.
const std::string kMd5Abc = "900150983cd24fb0d6963f7d28e17f72";
const std::string kMd5Xyz = "d16fb36f0911f878998c136191af705e";

// Two lowercase hex digits per byte, high nibble first: 0x9f gives "9f".
std::string Hex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

// When RecordName gives no name, the placeholder makes the assertion show the bad record instead
// of failing elsewhere.
std::string Name(const UpdateRecord& record) {
    return std::string(RecordName(record).value_or("<no NUL>"));
}

std::vector<std::string> Names(const FileListSnapshot& list) {
    std::vector<std::string> names;
    for (const UpdateRecord& record : list.records) {
        names.push_back(Name(record));
    }
    return names;
}

// Fields are separated by "|" and trimmed of spaces and a trailing CR, lines starting with "#" and
// blank lines are skipped, "*" sets the fallback, a revision may be empty, and 15 characters is
// still accepted.
TEST(ManifestTest, ReadsNamedEntriesAndTheDefault) {
    std::string error;
    const auto manifest = ParseManifest("# revisions of release 5\n"
                                        "\n"
                                        "*|r5|0\r\n"
                                        "  Data/maps.bin | maps-17 | 1 \n"
                                        "Support\\updater\\korvane.exe | 123456789012345 | 0\n"
                                        "Reports\\table.css |  | 1\n",
                                        error);
    ASSERT_TRUE(manifest) << error;
    ASSERT_TRUE(manifest->fallback);
    EXPECT_EQ(manifest->fallback->revision, "r5");
    ASSERT_EQ(manifest->entries.size(), 3u);
    // Forward slashes are taken as the card's backslashes.
    EXPECT_EQ(manifest->entries.at("Data\\maps.bin").revision, "maps-17");
    EXPECT_EQ(manifest->entries.at("Data\\maps.bin").checkByHistory, 1);
    EXPECT_EQ(manifest->entries.at("Support\\updater\\korvane.exe").revision, "123456789012345");
    EXPECT_EQ(manifest->entries.at("Reports\\table.css").revision, "");
}

// Each error must name the line or the rule broken: exactly three fields, a revision of at most 15
// bytes, a flag of 0 or 1, no repeated name and no second "*" line, and a non-empty name.
TEST(ManifestTest, RefusesMalformedLinesWithTheirNumber) {
    struct Case {
        const char* text;
        const char* reason;
    };
    for (const Case& c : {
             Case{"a | r1\n", "line 1"},
             Case{"# ok\na | r1 | 0 | x\n", "line 2"},
             Case{"a | 1234567890123456 | 0\n", "15 bytes"},
             Case{"a | r | 2\n", "0 or 1"},
             Case{"a | r | 0\na | s | 0\n", "second line"},
             Case{"* | r | 0\n* | s | 0\n", "second *"},
             Case{" | r | 0\n", "empty name"},
         }) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(ParseManifest(c.text, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

class DistributionTest : public ::testing::Test {
protected:
    fs::path Dist() const { return dir.Path() / "dist"; }
    // Writes a file below the dist folder, making any folders it needs.
    void Put(const std::string& relative, const std::string& content) {
        dir.Write(fs::path("dist") / relative, content);
    }

    test::TempDir dir;
};

TEST_F(DistributionTest, ListsEveryFileByItsRelativeNameWithBackslashes) {
    Put("Support/updater/korvane.exe", "abc");
    Put("Reports/table.css", "xyz");
    Put("a.txt", "xyz");
    Put("empty.dat", "");
    // The manifest gives only the css file a revision and a flag; the other files fall back to
    // their digests.
    Put(kManifestName, "Reports\\table.css | css-2 | 1\n");
    // With no database and no log, digests are computed on every scan and nothing is reported.
    Distribution distribution(Dist(), nullptr, nullptr);
    std::string error;
    const auto list = distribution.Scan(error);
    ASSERT_TRUE(list) << error;

    // Sorted by name; neither the manifest nor an empty file is offered.
    ASSERT_EQ(list->records.size(), 3u);
    EXPECT_EQ(Name(list->records[0]), "Reports\\table.css");
    EXPECT_EQ(Name(list->records[1]), "Support\\updater\\korvane.exe");
    EXPECT_EQ(Name(list->records[2]), "a.txt");
    // PathOf maps an entry of the shared name list back to its path, with the platform's
    // separators.
    EXPECT_EQ(distribution.PathOf((*list->files)[1]),
              Dist() / "Support" / "updater" / "korvane.exe");

    const UpdateRecord& updater = list->records[1];
    EXPECT_EQ(updater.size, 3u);
    EXPECT_EQ(Hex(updater.digest.data(), 16), kMd5Abc);
    // Without a manifest entry the revision is the start of the digest.
    EXPECT_EQ(Hex(updater.revision.data(), 15), kMd5Abc.substr(0, 30));
    EXPECT_EQ(updater.checkByHistory, 0);

    const UpdateRecord& css = list->records[0];
    // A manifest revision is written into the record padded with NULs, so the first six bytes are
    // "css-2" and a NUL.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(css.revision.data()), 6),
              std::string("css-2\0", 6));
    EXPECT_EQ(css.checkByHistory, 1);
}

TEST_F(DistributionTest, DigestsAreKeptUntilTheSizeOrTimeOfAFileChanges) {
    std::string error;
    auto database = Database::Open(dir.Path() / "data", true, error);
    ASSERT_TRUE(database) << error;
    Put("file.bin", "abc");
    const fs::path file = Dist() / "file.bin";
    const auto time = fs::last_write_time(file);
    // Scans once and gives the hex digest of the only record, or an empty string when the scan
    // fails.
    const auto digestNow = [&](Distribution& distribution) {
        const auto list = distribution.Scan(error);
        EXPECT_TRUE(list) << error;
        return list ? Hex(list->records[0].digest.data(), 16) : std::string();
    };

    Distribution first(Dist(), database.get(), nullptr);
    EXPECT_EQ(digestNow(first), kMd5Abc);
    // The database keeps the time in std::filesystem's file clock ticks: a change of unit would
    // read every file of a large distribution again after an upgrade.
    const auto kept = database->Digests();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].second.modified, time.time_since_epoch().count());

    // Same size, same time: the kept digest stands, in this process and after a restart.
    Put("file.bin", "xyz");
    // The rewrite keeps the size at 3 bytes, and restoring the old time makes the file look
    // unchanged, so the stale digest of "abc" shows that the kept value is used and the file is
    // not read.
    fs::last_write_time(file, time);
    EXPECT_EQ(digestNow(first), kMd5Abc);
    // A new Distribution over the same database starts from the digests stored by the first.
    Distribution restarted(Dist(), database.get(), nullptr);
    EXPECT_EQ(digestNow(restarted), kMd5Abc);

    // A new time: computed again.
    fs::last_write_time(file, time + std::chrono::seconds(2));
    EXPECT_EQ(digestNow(restarted), kMd5Xyz);

    // A new size at the old time: computed again.
    Put("file.bin", "abcd");
    fs::last_write_time(file, time + std::chrono::seconds(2));
    // The expected digest of the four bytes "abcd".
    EXPECT_EQ(digestNow(restarted), "e2fc714c4727ee9395f324cd2e7f331f");
}

TEST_F(DistributionTest, TheDatabaseHoldsTheDigestsOfExactlyTheFilesOfTheLastScan) {
    std::string error;
    auto database = Database::Open(dir.Path() / "data", true, error);
    ASSERT_TRUE(database) << error;
    // More files than one transaction of digest writes takes.
    for (std::size_t i = 0; i <= kDigestWriteBatch; ++i) {
        Put("f/" + std::to_string(i), std::to_string(i));
    }
    // Each listed file with its digest, as the list and as the database have them.
    const auto listed = [](const FileListSnapshot& list) {
        std::map<std::string, std::string> digests;
        for (const UpdateRecord& record : list.records) {
            digests[Name(record)] = Hex(record.digest.data(), 16);
        }
        return digests;
    };
    // Reads the digests back from the database, where each md5 is held as a string of raw bytes.
    const auto stored = [&] {
        std::map<std::string, std::string> digests;
        for (const auto& [name, digest] : database->Digests()) {
            digests[name] =
                Hex(reinterpret_cast<const std::uint8_t*>(digest.md5.data()), digest.md5.size());
        }
        return digests;
    };

    // The first scan writes all kDigestWriteBatch + 1 digests, across more than one transaction.
    Distribution distribution(Dist(), database.get(), nullptr);
    auto list = distribution.Scan(error);
    ASSERT_TRUE(list) << error;
    ASSERT_EQ(list->records.size(), kDigestWriteBatch + 1);
    EXPECT_EQ(stored(), listed(*list));

    // Files gone and a file changed.
    fs::remove(Dist() / "f" / "0");
    fs::remove(Dist() / "f" / std::to_string(kDigestWriteBatch));
    Put("f/7", "changed");
    // After two removals and one change, the database must drop the removed names and hold the new
    // digest of f/7.
    list = distribution.Scan(error);
    ASSERT_TRUE(list) << error;
    ASSERT_EQ(list->records.size(), kDigestWriteBatch - 1);
    EXPECT_EQ(stored(), listed(*list));
}

TEST_F(DistributionTest, NestedFilesComeInTheOrderOfTheirListNamesAndLinksAreNotFollowed) {
    for (const char* file :
         {"a.txt", "a/b.txt", "a/c/d.txt", "a-b/c.txt", "a0", "ab", "sub/korvane-manifest.txt"}) {
        Put(file, "abc");
    }
    // A relative directory link, an absolute directory link and a file link; none of them appears
    // among the names below.
    fs::create_directory_symlink("a", Dist() / "linked");
    fs::create_directory_symlink(Dist() / "a", Dist() / "sub" / "absolute");
    fs::create_symlink("a.txt", Dist() / "link.txt");
    Distribution distribution(Dist(), nullptr, nullptr);
    std::string error;
    const auto list = distribution.Scan(error);
    ASSERT_TRUE(list) << error;
    // '-' < '.' < '0' < '\' < 'b': a folder's files sort by the backslash after its name. Only
    // the manifest of the distribution folder itself is left out.
    EXPECT_EQ(Names(*list),
              (std::vector<std::string>{"a-b\\c.txt", "a.txt", "a0", "a\\b.txt", "a\\c\\d.txt",
                                        "ab", "sub\\korvane-manifest.txt"}));
    // Index 4 of the sorted list is "a\c\d.txt", which maps back to a nested path.
    EXPECT_EQ(distribution.PathOf((*list->files)[4]), Dist() / "a" / "c" / "d.txt");
}

TEST_F(DistributionTest, EachUnlistableFileIsReportedOnce) {
    Put("ok.txt", "abc");
    Put("empty.dat", "");
    // A backslash inside a folder name cannot be told apart from the record's separator, so the
    // file is refused.
    Put("back\\slash/f.txt", "abc");
    // A name of 120 + 1 + 127 = 248 characters, which the log reports as one that cannot be
    // written in a record.
    const std::string longName = std::string(120, 'n') + "/" + std::string(127, 'n');
    Put(longName, "abc");
    // The manifest names a file that is absent; this is reported, and the list is still given.
    Put(kManifestName, "gone.txt | r | 0\n");
    std::ostringstream out;
    ServerLog log(&out);
    Distribution distribution(Dist(), nullptr, &log);
    std::string error;
    // Two scans, but the log must hold each problem only once; the lines are sorted below because
    // their order is not checked.
    for (int scan = 0; scan < 2; ++scan) {
        const auto list = distribution.Scan(error);
        ASSERT_TRUE(list) << error;
        EXPECT_EQ(Names(*list), std::vector<std::string>{"ok.txt"});
    }

    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    const std::string unlisted = "distribution: not listed, ";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         unlisted + "empty (an updater cannot download an empty file): empty.dat",
                         unlisted + "the name cannot be written in a record: back\\slash/f.txt",
                         unlisted + "the name cannot be written in a record: " + longName,
                         "distribution: the manifest names a file that is not there: gone.txt",
                     }));
}

TEST_F(DistributionTest, AnUnchangedFolderGivesTheSameListAndAnyChangeANewOne) {
    Put("a.txt", "abc");
    Put("b.txt", "abc");
    Distribution distribution(Dist(), nullptr, nullptr);
    std::string error;
    auto last = distribution.Scan(error);
    ASSERT_TRUE(last) << error;

    struct Change {
        const char* what;
        std::function<void()> apply;
        bool sameNames; // the sessions of the lists before and after share their files
    };
    // Applied in order, each change building on the last; the list must be a new snapshot for any
    // change, and its name list new only when names are added, removed or renamed.
    for (const Change& change : {
             Change{"unchanged", [] {}, true},
             Change{"a revision", [&] { Put(kManifestName, "b.txt | r2 | 0\n"); }, true},
             Change{"a flag", [&] { Put(kManifestName, "b.txt | r2 | 1\n"); }, true},
             Change{"a content", [&] { Put("b.txt", "abcd"); }, true},
             Change{"a name", [&] { fs::rename(Dist() / "a.txt", Dist() / "c.txt"); }, false},
             Change{"a file more", [&] { Put("d.txt", "abc"); }, false},
             Change{"a file less", [&] { fs::remove(Dist() / "d.txt"); }, false},
             // Changes below the folder, seen without a walk of every file.
             Change{"a folder more", [&] { Put("sub/e.txt", "abc"); }, false},
             Change{"a nested content", [&] { Put("sub/e.txt", "xyz"); }, true},
             Change{"a file moved in over another",
                    [&] {
                        dir.Write("staged", "uvwxy");
                        fs::rename(dir.Path() / "staged", Dist() / "sub" / "e.txt");
                    },
                    true},
             Change{"a folder less", [&] { fs::remove_all(Dist() / "sub"); }, false},
         }) {
        SCOPED_TRACE(change.what);
        change.apply();
        const auto list = distribution.Scan(error);
        ASSERT_TRUE(list) << error;
        // Compares shared pointers: only the unchanged case gives back the very same snapshot.
        EXPECT_EQ(list == last, std::string(change.what) == "unchanged");
        // The answer is made once per list: it must be the one of these records.
        ASSERT_TRUE(list->answer);
        EXPECT_EQ(*list->answer, EncodeFileList(list->records));
        ASSERT_TRUE(list->files);
        EXPECT_EQ(list->files == last->files, change.sameNames);
        EXPECT_EQ(*list->files, Names(*list));
        // Nothing changed since: the list is shared.
        EXPECT_EQ(distribution.Scan(error), list);
        last = list;
    }
    // After every change, a.txt was renamed to c.txt, and d.txt and the sub folder are gone.
    EXPECT_EQ(Names(*last), (std::vector<std::string>{"b.txt", "c.txt"}));
    EXPECT_EQ(distribution.PathOf((*last->files)[1]), Dist() / "c.txt");
}

TEST_F(DistributionTest, ALinkMovedToAnotherReleaseGivesThatReleasesList) {
    dir.Write("release-1/a.txt", "abc");
    dir.Write("release-2/b.txt", "abc");
    fs::create_directory_symlink(dir.Path() / "release-1", dir.Path() / "current");
    // The Distribution is given the link's path, not the folder it points to.
    Distribution distribution(dir.Path() / "current", nullptr, nullptr);
    std::string error;
    const auto first = distribution.Scan(error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(Names(*first), std::vector<std::string>{"a.txt"});

    // Switched as a deployment does it: a new link renamed over the old one.
    fs::create_directory_symlink(dir.Path() / "release-2", dir.Path() / "next");
    fs::rename(dir.Path() / "next", dir.Path() / "current");
    // The link's own path is the same, yet the scan follows it to the new release.
    const auto second = distribution.Scan(error);
    ASSERT_TRUE(second) << error;
    EXPECT_EQ(Names(*second), std::vector<std::string>{"b.txt"});
}

TEST_F(DistributionTest, AnEmptyFolderOrABadManifestGivesNoList) {
    fs::create_directories(Dist());
    Distribution distribution(Dist(), nullptr, nullptr);
    std::string error;
    EXPECT_FALSE(distribution.Scan(error));
    // An empty folder fails with kNoFilesError.
    EXPECT_EQ(error, kNoFilesError);

    Put("a.txt", "abc");
    Put(kManifestName, "a.txt | r\n");
    // A manifest line with too few fields fails the whole scan, and the error names the manifest
    // line.
    EXPECT_FALSE(distribution.Scan(error));
    EXPECT_NE(error.find("manifest line 1"), std::string::npos) << error;
}

} // namespace
} // namespace korvane::server
