#include "update/protocol/VersionFile.h"

#include "platform/AtomicFile.h"
#include "tests/support/TempDir.h"
#include "tests/update/protocol/WireRecord.h"
#include "update/protocol/UpdateProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;

using test::Bytes;
using test::WireFields;
using test::WireFileList;
using test::WireRecord;

UpdateRecord Record(std::string_view name, std::uint32_t size, std::uint8_t mark = 0) {
    UpdateRecord record;
    EXPECT_TRUE(SetRecordName(record, name));
    record.size = size;
    record.revision.fill(mark);
    record.checkByHistory = mark & 1;
    record.digest.fill(static_cast<std::uint8_t>(mark + 1));
    return record;
}

bool SameRecord(const UpdateRecord& a, const UpdateRecord& b) {
    return a.name == b.name && a.size == b.size && a.revision == b.revision &&
           a.checkByHistory == b.checkByHistory && a.digest == b.digest;
}

TEST(VersionFile, MissingFileIsAnEmptyIndex) {
    test::TempDir dir;
    const VersionIndex index = VersionIndex::Load(dir.Path() / "ver.dat");
    EXPECT_FALSE(index.IsPresent());
    EXPECT_EQ(index.Count(), 0u);
    EXPECT_EQ(FindVersionRecord(index, "a.txt"), nullptr);

    dir.Write("ver.dat", "");
    EXPECT_TRUE(VersionIndex::Load(dir.Path() / "ver.dat").IsPresent());
}

TEST(VersionFile, RoundTripKeepsEveryFieldAndOrder) {
    test::TempDir dir;
    const fs::path path = dir.Path() / "ver.dat";
    const std::vector<UpdateRecord> records = {
        Record("Support\\updater\\korvane.exe", 0xFFFFFFFFu, 1),
        Record("Reports\\table.css", 0, 2),
        Record(std::string(247, 'n'), 70000, 3),
    };
    ASSERT_TRUE(WriteVersionFile(path, records));
    EXPECT_EQ(fs::file_size(path), 3 * kUpdateRecordSize);
    EXPECT_EQ(dir.Read("ver.dat").substr(kUpdateRecordSize, 18),
              std::string("Reports\\table.css\0", 18));
    EXPECT_FALSE(fs::exists(StagingPathFor(path)));

    const VersionIndex index = VersionIndex::Load(path);
    EXPECT_TRUE(index.IsPresent());
    EXPECT_EQ(index.Count(), 3u);
    for (const UpdateRecord& record : records) {
        const UpdateRecord* found = FindVersionRecord(index, *RecordName(record));
        ASSERT_NE(found, nullptr);
        EXPECT_TRUE(SameRecord(*found, record));
    }
}

// The server's size 00 00 01 00 (256) lands in ver.dat least significant byte first; every other
// byte of the record is carried over unchanged.
TEST(VersionFile, ListRecordWrittenWithSizeLittleEndian) {
    const std::string wire = WireRecord({.name = "data\\file.bin",
                                         .size = {0x00, 0x00, 0x01, 0x00},
                                         .revisionBase = 0x41,
                                         .checkByHistory = 1,
                                         .digestBase = 0x80});
    const std::string answer = WireFileList(1, wire);
    const ParsedFileList list = ParseFileList(Bytes(answer), answer.size());
    ASSERT_EQ(list.status, FileListStatus::Ok);

    test::TempDir dir;
    ASSERT_TRUE(WriteVersionFile(dir.Path() / "ver.dat", list.records));
    std::string expected = wire;
    expected.replace(248, 4, std::string("\x00\x01\x00\x00", 4));
    EXPECT_EQ(dir.Read("ver.dat"), expected);
}

TEST(VersionFile, LookupIsExactAndFirstRecordWins) {
    test::TempDir dir;
    const fs::path path = dir.Path() / "ver.dat";
    ASSERT_TRUE(WriteVersionFile(path, std::vector<UpdateRecord>{
                                           Record("dir\\File.txt", 1),
                                           Record("other", 2),
                                           Record("dir\\File.txt", 3),
                                       }));
    const VersionIndex index = VersionIndex::Load(path);
    EXPECT_EQ(index.Count(), 2u);
    const UpdateRecord* found = FindVersionRecord(index, "dir\\File.txt");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->size, 1u);

    for (const char* miss :
         {"dir\\file.txt", "dir\\File.tx", "dir\\File.txt2", "dir/File.txt", "File.txt", ""}) {
        SCOPED_TRACE(miss);
        EXPECT_EQ(FindVersionRecord(index, miss), nullptr);
    }
    // The comparison ends at a NUL, as with the name inside a record.
    EXPECT_EQ(FindVersionRecord(index, std::string_view("other\0junk", 10)),
              FindVersionRecord(index, "other"));
}

// A record without a NUL in its name field cannot be matched and must not hide the records after
// it; a tail shorter than a record is what a torn write leaves and carries nothing.
TEST(VersionFile, UnusableRecordsAndPartialTailSkipped) {
    test::TempDir dir;
    std::string noNul = WireRecord({.name = "", .digestBase = 1});
    noNul.replace(0, kRecordNameSize, std::string(kRecordNameSize, 'x'));
    std::string bytes = noNul + WireRecord({.name = "kept", .size = {7, 0, 0, 0}});
    bytes += WireRecord({.name = "tail"}).substr(0, 283);
    dir.Write("ver.dat", bytes);

    const VersionIndex index = VersionIndex::Load(dir.Path() / "ver.dat");
    EXPECT_EQ(index.Count(), 1u);
    EXPECT_EQ(FindVersionRecord(index, std::string(kRecordNameSize, 'x')), nullptr);
    const UpdateRecord* kept = FindVersionRecord(index, "kept");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->size, 7u);
    EXPECT_EQ(FindVersionRecord(index, "tail"), nullptr);
}

// A card may list tens of thousands of files: ver.dat is read in blocks of many records, and
// every record counts wherever a block ends, up to the torn tail.
TEST(VersionFile, LargeFileReadWhole) {
    test::TempDir dir;
    const fs::path path = dir.Path() / "ver.dat";
    std::vector<UpdateRecord> records;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        records.push_back(Record("f" + std::to_string(i), i));
    }
    records.push_back(Record("f0", 5000)); // shadowed by the first record, blocks away
    ASSERT_TRUE(WriteVersionFile(path, records));
    dir.Write("ver.dat", dir.Read("ver.dat") + WireRecord({.name = "tail"}).substr(0, 200));

    const VersionIndex index = VersionIndex::Load(path);
    EXPECT_EQ(index.Count(), 1000u);
    for (std::uint32_t i = 0; i < 1000; ++i) {
        const UpdateRecord* found = FindVersionRecord(index, "f" + std::to_string(i));
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(found->size, i);
    }
    EXPECT_EQ(FindVersionRecord(index, "tail"), nullptr);
}

TEST(VersionFile, FailedWriteLeavesOldFile) {
    test::TempDir dir;
    const std::vector<UpdateRecord> records = {Record("new", 1)};

    // The target's folder is missing: nothing is created on the way.
    EXPECT_FALSE(WriteVersionFile(dir.Path() / "gone" / "ver.dat", records));
    EXPECT_FALSE(fs::exists(dir.Path() / "gone"));

    // The target is a folder: the rename over it fails and the folder stays.
    fs::create_directory(dir.Path() / "folder.dat");
    EXPECT_FALSE(WriteVersionFile(dir.Path() / "folder.dat", records));
    EXPECT_TRUE(fs::is_directory(dir.Path() / "folder.dat"));
    EXPECT_FALSE(fs::exists(StagingPathFor(dir.Path() / "folder.dat")));

    // The staging file cannot be created beside an existing ver.dat: the old content survives.
    const std::string old = WireRecord({.name = "old"});
    const fs::path path = dir.Write("ver.dat", old);
    fs::create_directory(StagingPathFor(path));
    EXPECT_FALSE(WriteVersionFile(path, records));
    EXPECT_EQ(dir.Read("ver.dat"), old);
    EXPECT_NE(FindVersionRecord(VersionIndex::Load(path), "old"), nullptr);
}

} // namespace
} // namespace korvane
