/*
 * Tests the UI text tables: language selection by id, mapping of locale names, lookups of known
 * and unknown ids, exact characters, formatting, applying texts to dialog controls through a fake
 * target, and UTF conversions.
 */
#include "text/UiText.h"
#include "text/ControlText.h"
#include "text/Utf.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace korvane {
namespace {

class UiTextTest : public ::testing::Test {
protected:
    // The chosen language is shared state, so each test ends back on 1033 and no later test
    // inherits the Japanese texts.
    void TearDown() override { ChooseUiLanguage(1033); }
};

std::u16string Text(TextId id) {
    return UiText(id);
}

TEST_F(UiTextTest, OnlyJapaneseInJapanSelectsTheJapaneseTable) {
    struct Case {
        std::uint16_t languageId;
        const char16_t* startUpdate;
    };
    // 1041 is 0x0411; 0x0011 and 0x0811 share its low byte yet still get the English table, so
    // only the exact id selects Japanese, while UiLanguageId still reports the id that was given.
    for (const Case& c : {Case{1041, u"アップデートチェック"}, Case{1033, u"Start update"},
                          Case{2057, u"Start update"}, Case{1031, u"Start update"},
                          Case{0x0011, u"Start update"}, Case{0x0811, u"Start update"}}) {
        SCOPED_TRACE(c.languageId);
        ChooseUiLanguage(c.languageId);
        EXPECT_EQ(UiLanguageId(), c.languageId);
        EXPECT_EQ(Text(3), c.startUpdate);
    }
}

TEST_F(UiTextTest, LocaleNamesMapToWindowsLanguageIds) {
    struct Case {
        const char* locale;
        std::uint16_t id;
    };
    // Codeset and modifier are ignored and a bare "ja" is enough, but "ja" with another territory
    // gives 0x1000 like an unknown locale, while empty, "C" and "POSIX" give 1033.
    for (const Case& c :
         {Case{"ja_JP.UTF-8", 1041}, Case{"ja_JP", 1041}, Case{"ja", 1041},
          Case{"ja_JP.eucJP@x", 1041}, Case{"en_US.UTF-8", 1033}, Case{"en_GB", 2057},
          Case{"de_DE.UTF-8", 1031}, Case{"C", 1033}, Case{"POSIX", 1033}, Case{"", 1033},
          Case{"ja_US", 0x1000}, Case{"xx_YY", 0x1000}}) {
        SCOPED_TRACE(c.locale);
        EXPECT_EQ(LanguageIdFromLocale(c.locale), c.id);
    }
}

TEST_F(UiTextTest, UnknownIdsGiveTheEmptyText) {
    // Zero, negative, gap and far out-of-range ids all give a non-null, empty text.
    for (TextId id : {0, -5, 38, 48, 83, 100000}) {
        SCOPED_TRACE(id);
        EXPECT_NE(UiText(id), nullptr);
        EXPECT_EQ(Text(id), u"");
    }
}

TEST_F(UiTextTest, TablesHoldTheSameIdsOnceEach) {
    auto ids = [](const TextEntry* table) {
        std::multiset<TextId> found;
        // Tables end at the first entry whose id is 0.
        for (const TextEntry* e = table; e->id != 0; ++e) {
            found.insert(e->id);
        }
        return found;
    };
    const auto english = ids(kEnglishTextTable);
    // Both tables must hold the same ids, none of them twice, 77 in all.
    EXPECT_EQ(english, ids(kJapaneseTextTable));
    EXPECT_EQ(english.size(), std::set<TextId>(english.begin(), english.end()).size());
    EXPECT_EQ(english.size(), 77u);
}

TEST_F(UiTextTest, TextsKeepTheirExactCharacters) {
    ChooseUiLanguage(1033);
    EXPECT_EQ(Text(50), u"Your software is up to date.\r\nNo update is required at this time.");
    // Only the start is pinned here, including the "\n\r" order.
    EXPECT_EQ(Text(76).substr(0, 3), u"\n\rP");
    EXPECT_EQ(Text(70),
              u"An application update is needed. Please click on \"Update\" button first");
    EXPECT_EQ(Text(60), u" OK\r\n\r\n");

    ChooseUiLanguage(1041);
    EXPECT_EQ(Text(1), u"%s  ｱｯﾌﾟﾃﾞｰﾄ ( v %s )");
    EXPECT_EQ(Text(16), u"  〒");
    EXPECT_EQ(Text(61), u" 失敗\r\n\r\n");
    EXPECT_EQ(Text(76).substr(0, 2), u"\n\r");
    // Texts the Japanese table keeps in English.
    EXPECT_EQ(Text(52), u"Downloading client udate... \r\n");
    EXPECT_EQ(Text(62), u"Update failed");
}

TEST_F(UiTextTest, CaptionAndNumberFormats) {
    ChooseUiLanguage(1033);
    EXPECT_EQ(FormatText(UiText(kMainWindowCaption), {kProductName, kProductVersion}),
              u"Korvane software update ( v 3.4.0 )");
    EXPECT_EQ(FormatText(UiText(58), {7LL}), u"Cannot create file (7)");
    EXPECT_EQ(FormatText(UiText(59), {-12LL}), u" * -12 bytes:");
    ChooseUiLanguage(1041);
    EXPECT_EQ(FormatText(UiText(kMainWindowCaption), {kProductName, kProductVersion}),
              u"Korvane  ｱｯﾌﾟﾃﾞｰﾄ ( v 3.4.0 )");
    EXPECT_EQ(FormatText(u"%d/%d %s", {3LL, 10LL, u"a.bin"}), u"3/10 a.bin");
    // "%%" gives a literal percent sign, and %lu takes the same integer arguments as %d.
    EXPECT_EQ(FormatText(u"%s - %lu%% (%lu B)", {u"x", 100LL, 2048LL}), u"x - 100% (2048 B)");
    // A format with more specifiers than arguments substitutes nothing for the missing ones.
    EXPECT_EQ(FormatText(u"%s and %s", {u"one"}), u"one and ");
}

class FakeDialog : public ControlTextTarget {
public:
    explicit FakeDialog(std::set<std::int32_t> ids) : m_ids(std::move(ids)) {}
    // Reports false for ids not given at construction, and records the text and the call order
    // only for the ids it accepts.
    bool SetControlText(std::int32_t id, const char16_t* text) override {
        if (m_ids.count(id) == 0) {
            return false;
        }
        texts[id] = text;
        order.push_back(id);
        return true;
    }
    std::map<std::int32_t, std::u16string> texts;
    std::vector<std::int32_t> order;

private:
    std::set<std::int32_t> m_ids;
};

TEST_F(UiTextTest, ApplyControlTextsSkipsMissingControlsAndStopsAtTheEnd) {
    ChooseUiLanguage(1041);
    FakeDialog registration({1, 2, 1034, 1039, -1}); // 1033 and others are missing
    ApplyControlTexts(kRegistrationDialogTexts, registration);
    // Present controls are set in table order, and -1 is applied like any other id, so it does not
    // end the table.
    EXPECT_EQ(registration.order, (std::vector<std::int32_t>{1, 2, 1034, 1039, -1}));
    EXPECT_EQ(registration.texts[-1], u"  〒");
    EXPECT_EQ(registration.texts[1], u"送信");

    // The first entry {0, 0} ends the map at once, so {1, 2} is never applied.
    const ControlText emptyMap[] = {{0, 0}, {1, 2}};
    FakeDialog untouched({1});
    ApplyControlTexts(emptyMap, untouched);
    EXPECT_TRUE(untouched.texts.empty());

    ChooseUiLanguage(1033);
    FakeDialog main({1, 1000, 1030, 1031, 1032, 1006, 1007, 1010, 1012});
    ApplyControlTexts(kMainWindowTexts, main);
    // Every one of the nine present controls gets a text.
    EXPECT_EQ(main.texts.size(), 9u);
    EXPECT_EQ(main.texts[1000], u"Start update");
    EXPECT_EQ(main.texts[1012], u"WiFi settings");
}

TEST(UtfTest, ConversionsRoundTripAndReplaceMalformedInput) {
    const std::u16string text = u"serial=ｱ〒😀&pwd=x";
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
    EXPECT_EQ(Utf16ToUtf8(u"〒"), "\xE3\x80\x92");
    // An unpaired high surrogate is replaced rather than encoded.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(Utf8ToUtf16("a\xC0\xAF"
                          "b"),
              u"a\uFFFD\uFFFDb");                        // overlong "/"
    // A truncated sequence gives one replacement character per leftover byte.
    EXPECT_EQ(Utf8ToUtf16("\xE3\x80"), u"\uFFFD\uFFFD"); // cut short
    EXPECT_EQ(Latin1ToUtf16("\xFF"
                            "A"),
              u"\u00FF"
              u"A");
}

} // namespace
} // namespace korvane
