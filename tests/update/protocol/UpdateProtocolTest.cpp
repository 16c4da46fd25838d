/*
 * Checks the update protocol's wire helpers on hand-made bytes: the login request body, the
 * classification of the server's first answer, the parsing of a file list into records, and the
 * checks on each download answer. Answers are built with Bytes, WireRecord and WireFileList and
 * handed to one function at a time. Each table of cases runs under SCOPED_TRACE, so a failing
 * expectation names its case.
 */
#include "update/protocol/UpdateProtocol.h"

#include "tests/update/protocol/WireRecord.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

using test::Bytes;
using test::WireFields;
using test::WireFileList;
using test::WireRecord;

// Parts join with '&' in a fixed order: serial, pwd, notify=1 only when asked, batch=1 only when
// asked, then clientversion=340, which every body ends with.
TEST(UpdateRequest, PartsInOrderWithLoginRaw) {
    struct Case {
        const char* label;
        std::u16string serial;
        std::u16string password;
        bool notify;
        bool batch;
        std::u16string body;
    };
    const Case cases[] = {
        {"three parts", u"SN0001", u"secret", false, false,
         u"serial=SN0001&pwd=secret&clientversion=340"},
        {"news", u"SN0001", u"secret", true, false,
         u"serial=SN0001&pwd=secret&notify=1&clientversion=340"},
        {"batch", u"SN0001", u"secret", false, true,
         u"serial=SN0001&pwd=secret&batch=1&clientversion=340"},
        {"news before batch", u"SN0001", u"secret", true, true,
         u"serial=SN0001&pwd=secret&notify=1&batch=1&clientversion=340"},
        // The server reads the login raw: nothing is percent-encoded, not even separators.
        {"separators in password", u"SN 1", u"a&b=c%20", false, false,
         u"serial=SN 1&pwd=a&b=c%20&clientversion=340"},
        {"empty login", u"", u"", false, false, u"serial=&pwd=&clientversion=340"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(BuildUpdateRequest(c.serial, c.password, c.notify, c.batch), c.body);
    }
}

TEST(UpdateAnswer, ClassifiedByFirstByte) {
    struct Case {
        std::string answer;
        UpdateAnswerKind kind;
    };
    const Case cases[] = {
        {"", UpdateAnswerKind::Invalid},
        {"L", UpdateAnswerKind::Invalid}, // one byte is never classified
        {"I", UpdateAnswerKind::Invalid},
        {"Lx", UpdateAnswerKind::FileList},
        {"I\n", UpdateAnswerKind::WrongLogin},
        {"P\n", UpdateAnswerKind::RegistrationPending},
        {"U\n", UpdateAnswerKind::RegistrationRequired},
        {"Client Update: http://host/new.exe", UpdateAnswerKind::ClientUpdate},
        {"Client Update: http://", UpdateAnswerKind::ClientUpdate}, // exactly the 22 bytes
        {"Client Update: http:/", UpdateAnswerKind::Invalid},
        {"Client Update: https://host/new.exe", UpdateAnswerKind::Invalid},
        {"client Update: http://host/", UpdateAnswerKind::Invalid},
        {"C\n", UpdateAnswerKind::Invalid},
        {"Cx", UpdateAnswerKind::Invalid},
        {"l\n", UpdateAnswerKind::Invalid},
        {"X\n", UpdateAnswerKind::Invalid},
        {std::string("\0L", 2), UpdateAnswerKind::Invalid},
        {"\xC3\n", UpdateAnswerKind::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(ClassifyUpdateAnswer(Bytes(c.answer), c.answer.size()), c.kind);
    }
    // A null pointer with length zero is treated like the empty answer.
    EXPECT_EQ(ClassifyUpdateAnswer(nullptr, 0), UpdateAnswerKind::Invalid);
}

// The URL is everything after the 15-byte "Client Update: " prefix, trailing CR LF included;
// nothing is trimmed.
TEST(UpdateAnswer, ClientUpdateUrlIsRestOfAnswerAsSent) {
    const std::string answer = "Client Update: http://host/dl/new_korvane.exe\r\n";
    EXPECT_EQ(ClientUpdateUrl(Bytes(answer), answer.size()), "http://host/dl/new_korvane.exe\r\n");
}

// A file list is a 4-byte header followed by 284-byte records. A 29-byte answer is too short to
// judge; a longer one must be exactly 4 + 284 × count bytes, so a count of 0 with 26 trailing
// bytes is WrongLength. A count of 256 needs 4 + 256 × 284 = 72,708 bytes and only parses if the
// count bytes are read most significant first.
TEST(FileList, LengthRules) {
    const std::string one = WireRecord({.name = "a.txt"});
    const std::string two = one + WireRecord({.name = "b.txt"});
    std::string many;
    for (int i = 0; i < 256; ++i) {
        many += one;
    }
    struct Case {
        const char* label;
        std::string answer;
        FileListStatus status;
        std::size_t count;
    };
    const Case cases[] = {
        {"29 bytes", WireFileList(1, std::string(25, 'x')), FileListStatus::TooShort, 0},
        {"count 0", WireFileList(0, std::string(26, 'x')), FileListStatus::WrongLength, 0},
        {"288 bytes, count 1", WireFileList(1, one), FileListStatus::Ok, 1},
        {"288 bytes, count 2", WireFileList(2, one), FileListStatus::WrongLength, 0},
        {"one byte too many", WireFileList(1, one + "x"), FileListStatus::WrongLength, 0},
        {"two records", WireFileList(2, two), FileListStatus::Ok, 2},
        {"byte 1 not read", WireFileList(1, one, '\xFF'), FileListStatus::Ok, 1},
        {"count most significant byte first", WireFileList(256, many), FileListStatus::Ok, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Whenever the status is not Ok, no records come back, as the zero counts expect.
        const ParsedFileList list = ParseFileList(Bytes(c.answer), c.answer.size());
        EXPECT_EQ(list.status, c.status);
        EXPECT_EQ(list.records.size(), c.count);
    }
}

// The wire size is big-endian: 00 00 01 00 gives 256 and 12 34 56 78 gives 0x12345678. The
// revision and digest bases seed ascending byte runs; the digest run starts at 0xF0 and wraps past
// 0xFF, hence the mask when it is compared.
TEST(FileList, RecordFieldsCopiedAndSizeToHostOrder) {
    const std::string answer =
        WireFileList(2, WireRecord({.name = "Support\\updater\\korvane.exe",
                                    .size = {0x00, 0x00, 0x01, 0x00},
                                    .revisionBase = 0x30,
                                    .checkByHistory = 1,
                                    .digestBase = 0xF0}) +
                            WireRecord({.name = "b", .size = {0x12, 0x34, 0x56, 0x78}}));
    const ParsedFileList list = ParseFileList(Bytes(answer), answer.size());
    ASSERT_EQ(list.status, FileListStatus::Ok);
    ASSERT_EQ(list.records.size(), 2u);

    const UpdateRecord& first = list.records[0];
    EXPECT_EQ(RecordName(first), "Support\\updater\\korvane.exe");
    EXPECT_EQ(first.size, 256u);
    for (std::size_t i = 0; i < first.revision.size(); ++i) {
        EXPECT_EQ(first.revision[i], 0x30 + i);
    }
    EXPECT_EQ(first.checkByHistory, 1);
    for (std::size_t i = 0; i < first.digest.size(); ++i) {
        EXPECT_EQ(first.digest[i], (0xF0 + i) & 0xFF);
    }
    EXPECT_EQ(RecordName(list.records[1]), "b");
    EXPECT_EQ(list.records[1].size, 0x12345678u);
}

// The name field is 248 bytes and must keep its terminating NUL inside it. A name can therefore
// have at most 247 bytes and no embedded NUL, and a field with no NUL yields no name at all.
TEST(UpdateRecord, NameNeedsItsNulInsideTheField) {
    UpdateRecord record;
    record.name.fill('x');
    EXPECT_FALSE(RecordName(record).has_value());

    EXPECT_FALSE(SetRecordName(record, std::string(248, 'n'))); // no room for the NUL
    EXPECT_FALSE(RecordName(record).has_value());
    EXPECT_FALSE(SetRecordName(record, std::string("a\0b", 3)));

    ASSERT_TRUE(SetRecordName(record, std::string(247, 'n')));
    EXPECT_EQ(RecordName(record), std::string(247, 'n'));
    ASSERT_TRUE(SetRecordName(record, "short"));
    EXPECT_EQ(RecordName(record), "short"); // the longer name's tail is gone
}

// A file is asked for by its index in the list, written in decimal after "f="; the closing request
// uses index -1.
TEST(DownloadRequest, IndexInDecimal) {
    EXPECT_EQ(BuildDownloadRequest(0), u"f=0");
    EXPECT_EQ(BuildDownloadRequest(4), u"f=4");
    EXPECT_EQ(BuildDownloadRequest(65534), u"f=65534");
    EXPECT_EQ(ClosingRequest(), u"f=-1");
}

// A download answer is "BF" followed by the content, and its total length may not exceed the
// limit: the 2-byte prefix plus the largest listed record. Length is judged first, so an answer of
// two bytes or less, or one over the limit, is BadLength even with a wrong prefix. Only then is
// the prefix compared, case-sensitively; the content after it may hold any byte.
TEST(DownloadAnswer, LengthThenPrefix) {
    const std::size_t limit = 10; // largest record of the list: 8 bytes
    struct Case {
        const char* label;
        std::string answer;
        DownloadAnswerStatus status;
        std::string content;
    };
    const Case cases[] = {
        {"empty", "", DownloadAnswerStatus::BadLength, ""},
        {"BF alone: an empty file cannot be downloaded", "BF", DownloadAnswerStatus::BadLength, ""},
        {"one byte of content", "BFx", DownloadAnswerStatus::Ok, "x"},
        {"up to the limit, longer than its own record", "BF12345678", DownloadAnswerStatus::Ok,
         "12345678"},
        {"over the limit", "BF123456789", DownloadAnswerStatus::BadLength, ""},
        {"over the limit beats a wrong prefix", "XX123456789", DownloadAnswerStatus::BadLength, ""},
        {"wrong prefix", "FB123", DownloadAnswerStatus::BadPrefix, ""},
        {"lower case prefix", "bf123", DownloadAnswerStatus::BadPrefix, ""},
        {"content may hold NULs", std::string("BF\0\0", 4), DownloadAnswerStatus::Ok,
         std::string("\0\0", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const DownloadAnswer answer = ParseDownloadAnswer(Bytes(c.answer), c.answer.size(), limit);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(std::string(answer.content.begin(), answer.content.end()), c.content);
    }
}

// A streamed answer is judged from its first two bytes and its final length.
TEST(DownloadAnswer, StreamedAnswerJudgedFromHead) {
    const std::string head = "BF";
    // Arguments are the head bytes, the answer's final length and the limit. 5000 ≤ 5002 is Ok and
    // 5003 is over. A one-byte head with length 1 is rejected on length before the prefix is
    // looked at.
    EXPECT_EQ(CheckDownloadAnswer(std::span(Bytes(head), 2), 5000, 5002), DownloadAnswerStatus::Ok);
    EXPECT_EQ(CheckDownloadAnswer(std::span(Bytes(head), 2), 5003, 5002),
              DownloadAnswerStatus::BadLength);
    EXPECT_EQ(CheckDownloadAnswer(std::span(Bytes(head), 1), 1, 5002),
              DownloadAnswerStatus::BadLength);
}

} // namespace
} // namespace korvane
