/*
 * Tests ParsePassIni and ReadPassIni, which take the serial from a first line starting serial= and
 * the password from a second line starting pass=. A value that is not there comes back as
 * std::nullopt, and a present but empty one as an empty string. The cases cover cutting, line
 * ends, a byte-order mark and misplaced lines.
 */
#include "app/PassIni.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// One parse case: the file content with the serial and password expected from it, nullopt meaning
// absent.
struct PassIniCase {
    const char* name;
    std::string content;
    std::optional<std::u16string> serial;
    std::optional<std::u16string> password;
};

TEST(PassIniTest, ValuesFromTheTwoLines) {
    // A first line far beyond the serial's limit, to check that the pass line after it is still
    // found.
    const std::string longLine = "serial=123456789" + std::string(120, 'x') + "\n";
    // The serial keeps nine bytes: in aｱｱｱ the a takes 1 and each ｱ takes 3, so a third ｱ would
    // end at byte 10 and is dropped whole rather than split. The password keeps 19 bytes: a&b=c is
    // 5, plus 14 z.
    const std::vector<PassIniCase> cases = {
        {"plain", "serial=123456789\npass=secret\n", u"123456789", u"secret"},
        {"ten digits keep nine", "serial=1234567890\npass=pw\n", u"123456789", u"pw"},
        {"CRLF removed", "serial=12345\r\npass=pw\r\n", u"12345", u"pw"},
        {"CRLF after nine digits", "serial=123456789\r\npass=p\r\n", u"123456789", u"p"},
        {"nine bytes first, then the line end", "serial=12345678\r\r\npass=p\n", u"12345678", u"p"},
        {"empty values", "serial=\r\npass=\r\n", u"", u""},
        {"swapped lines", "pass=pw\nserial=123456789\n", std::nullopt, std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBFserial=123456789\npass=pw\n", std::nullopt, u"pw"},
        {"prefixes are case-sensitive", "Serial=1\nPASS=2\n", std::nullopt, std::nullopt},
        {"prefix at the very start", " serial=1\n pass=2\n", std::nullopt, std::nullopt},
        {"line 2 read whatever line 1 held", "hello\npass=pw", std::nullopt, u"pw"},
        {"no second line", "serial=123456789", u"123456789", std::nullopt},
        {"empty file", "", std::nullopt, std::nullopt},
        {"password raw, cut at 19 bytes", "serial=1\npass=a&b=c" + std::string(30, 'z') + "\n",
         u"1", u"a&b=c" + std::u16string(14, u'z')},
        {"UTF-8 serial cut between characters", "serial=aｱｱｱ\npass=パス\n", u"aｱｱ", u"パス"},
        {"overlong first line", longLine + "pass=pw\n", u"123456789", u"pw"},
        {"an empty second line", "serial=1\n\n\npass=x\n", u"1", std::nullopt},
    };
    for (const PassIniCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Parses the content in memory, without touching a file.
        const PassIniValues values = ParsePassIni(c.content);
        EXPECT_EQ(values.serial, c.serial);
        EXPECT_EQ(values.password, c.password);
    }
}

TEST(PassIniTest, FilesAreReadAndAMissingOneGivesNothing) {
    test::TempDir card;
    card.Write("pass.ini", "serial=987654321\r\npass=ｱｲｳ\r\nrest\n");
    const PassIniValues values = ReadPassIni(card.Path() / "pass.ini");
    EXPECT_EQ(values.serial, u"987654321");
    EXPECT_EQ(values.password, u"ｱｲｳ");

    // A huge first line is cut at its limit; the second line is still the file's second line.
    card.Write("pass.ini", "serial=123456789" + std::string(5u << 20, 'x') + "\npass=pw\n");
    const PassIniValues huge = ReadPassIni(card.Path() / "pass.ini");
    EXPECT_EQ(huge.serial, u"123456789");
    EXPECT_EQ(huge.password, u"pw");

    // A missing file gives both values as absent rather than failing.
    const PassIniValues missing = ReadPassIni(card.Path() / "absent.ini");
    EXPECT_FALSE(missing.serial);
    EXPECT_FALSE(missing.password);
}

} // namespace
} // namespace korvane
