// What the updater takes from the manual script's answer.

#include "manual/ManualDownload.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvane {
namespace {

TEST(ParseManualAnswer, AddressAndSuggestedName) {
    struct Case {
        const char* name;
        std::string answer;
        std::optional<std::string> address; // nullopt: the answer is invalid
        std::u16string suggested;
    };
    // The name starts after the last slash that is not among the last three bytes. For "x/.." the
    // slash before ".." is skipped, so the name begins at "x". Bytes not allowed in a name,
    // including the line-end bytes, become '_', and the name is cut to 99 UTF-16 units.
    const std::vector<Case> cases = {
        {"plain", "PDF AT: http://h/docs/manual.pdf", "http://h/docs/manual.pdf", u"manual.pdf"},
        {"line end kept in the address", "PDF AT: http://h/docs/m.pdf\r\n",
         "http://h/docs/m.pdf\r\n", u"m.pdf__"},
        {"a slash among the last three bytes is not taken", "PDF AT: http://h/docs/ab/",
         "http://h/docs/ab/", u"ab_"},
        {"no slash before the last four bytes", "PDF AT: http://", "http://", u""},
        {"characters that cannot stand in a name", "PDF AT: http://h/a\\b:c*d?e\"f<g>h|i.pdf",
         "http://h/a\\b:c*d?e\"f<g>h|i.pdf", u"a_b_c_d_e_f_g_h_i.pdf"},
        {"a last slash too near the end", "PDF AT: http://h/x/..", "http://h/x/..", u"x_.."},
        {"UTF-8 name", "PDF AT: http://h/\xE8\xAA\xAC\xE6\x98\x8E.pdf",
         "http://h/\xE8\xAA\xAC\xE6\x98\x8E.pdf", u"説明.pdf"},
        {"long name cut to 99", "PDF AT: http://h/" + std::string(150, 'n'),
         "http://h/" + std::string(150, 'n'), std::u16string(99, u'n')},
        {"error text", "Error: wrong password", std::nullopt, u""},
        {"https is not taken", "PDF AT: https://h/m.pdf", std::nullopt, u""},
        {"lower case", "pdf at: http://h/m.pdf", std::nullopt, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<ManualAnswer> parsed = ParseManualAnswer(c.answer);
        ASSERT_EQ(parsed.has_value(), c.address.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->address, *c.address);
            EXPECT_EQ(parsed->suggestedName, c.suggested);
        }
    }
    // A cut never leaves half a surrogate pair.
    std::string emoji = "PDF AT: http://h/" + std::string(98, 'n') + "\xF0\x9F\x93\x84" + "xyz";
    // The 98 units plus a 4-byte UTF-8 character, which is a surrogate pair, would reach 100
    // units. Cutting at 99 would split the pair, so the whole pair goes.
    EXPECT_EQ(ParseManualAnswer(emoji)->suggestedName, std::u16string(98, u'n'));
}

} // namespace
} // namespace korvane
