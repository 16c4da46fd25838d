/*
 * Keeps the process-wide UI language and its text table, maps locale names to language ids, looks
 * up texts by id and fills printf-like formats. ChooseUiLanguage sets both globals, and every
 * later UiText call reads the chosen table; until then, English is used. Only the Japanese id
 * selects the Japanese table. Any other id gets English, but UiLanguageId still reports the id as
 * chosen.
 */
#include "text/UiText.h"

#include "platform/SystemLocale.h"
#include "text/Utf.h"

#include <algorithm>
#include <array>

namespace korvane {

namespace {

struct LocaleLanguage {
    std::string_view locale; // language, or language_TERRITORY
    std::uint16_t id;
};

// The languages a user of the device is likely to run; the first entry of a language also serves
// that language without a territory.
constexpr std::array<LocaleLanguage, 40> kLocaleLanguages{{
    {"ja_JP", 0x0411}, {"en_US", 0x0409}, {"en_GB", 0x0809}, {"en_AU", 0x0C09}, {"en_CA", 0x1009},
    {"en_NZ", 0x1409}, {"en_IE", 0x1809}, {"en_IN", 0x4009}, {"de_DE", 0x0407}, {"de_AT", 0x0C07},
    {"de_CH", 0x0807}, {"fr_FR", 0x040C}, {"fr_BE", 0x080C}, {"fr_CA", 0x0C0C}, {"fr_CH", 0x100C},
    {"es_ES", 0x0C0A}, {"es_MX", 0x080A}, {"it_IT", 0x0410}, {"nl_NL", 0x0413}, {"nl_BE", 0x0813},
    {"pt_BR", 0x0416}, {"pt_PT", 0x0816}, {"sv_SE", 0x041D}, {"da_DK", 0x0406}, {"nb_NO", 0x0414},
    {"fi_FI", 0x040B}, {"pl_PL", 0x0415}, {"cs_CZ", 0x0405}, {"hu_HU", 0x040E}, {"ru_RU", 0x0419},
    {"uk_UA", 0x0422}, {"tr_TR", 0x041F}, {"el_GR", 0x0408}, {"zh_CN", 0x0804}, {"zh_TW", 0x0404},
    {"zh_HK", 0x0C04}, {"ko_KR", 0x0412}, {"th_TH", 0x041E}, {"vi_VN", 0x042A}, {"id_ID", 0x0421},
}};

constexpr std::uint16_t kEnglishUnitedStates = 0x0409;
// Returned for a locale that matches no entry.
constexpr std::uint16_t kCustomUnspecified = 0x1000;

const TextEntry* g_activeTable = kEnglishTextTable;
std::uint16_t g_languageId = kEnglishUnitedStates;

} // namespace

void ChooseUiLanguage(std::uint16_t languageId) {
    g_languageId = languageId;
    g_activeTable = languageId == kJapaneseLanguageId ? kJapaneseTextTable : kEnglishTextTable;
}

void ChooseUiLanguageFromSystem() {
    ChooseUiLanguage(LanguageIdFromLocale(SystemLocaleName()));
}

std::uint16_t UiLanguageId() {
    return g_languageId;
}

std::uint16_t LanguageIdFromLocale(std::string_view name) {
    // "ja_JP.UTF-8@modifier" -> "ja_JP"
    name = name.substr(0, std::min(name.find('.'), name.find('@')));
    if (name.empty() || name == "C" || name == "POSIX") {
        return kEnglishUnitedStates;
    }
    const std::string_view language = name.substr(0, name.find('_'));
    // An exact match comes first: "fr_CA" gives its own entry.
    for (const LocaleLanguage& entry : kLocaleLanguages) {
        if (entry.locale == name) {
            return entry.id;
        }
    }
    // Only a name without a territory falls back to the first entry of its language: "de" gives
    // the "de_DE" entry, while "de_LU" gets kCustomUnspecified.
    if (language == name) {
        for (const LocaleLanguage& entry : kLocaleLanguages) {
            if (entry.locale.substr(0, entry.locale.find('_')) == language) {
                return entry.id;
            }
        }
    }
    return kCustomUnspecified;
}

const char16_t* UiText(TextId id) {
    for (const TextEntry* entry = g_activeTable; entry->id != 0; ++entry) {
        if (entry->id == id) {
            return entry->text;
        }
    }
    // An unknown id gives an empty text, never null.
    return u"";
}

std::u16string FormatText(std::u16string_view format, std::initializer_list<FormatArg> args) {
    std::u16string out;
    out.reserve(format.size() + 32);
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char16_t c = format[i];
        // A '%' as the very last character is copied as-is.
        if (c != u'%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        std::size_t j = i + 1;
        if (format[j] == u'%') {
            out += u'%';
            i = j;
            continue;
        }
        // Any number of 'l' length marks is skipped; a format ending inside them is copied
        // unchanged.
        while (j < format.size() && format[j] == u'l') {
            ++j;
        }
        if (j >= format.size()) {
            out += format.substr(i);
            break;
        }
        const char16_t conversion = format[j];
        if (conversion != u's' && conversion != u'd' && conversion != u'u') {
            // An unknown conversion emits the '%' and goes on with the next character, so the
            // letters after it are copied as they are.
            out += c;
            continue;
        }
        i = j;
        // Once the arguments run out, further conversions produce nothing.
        if (next == args.end()) {
            continue;
        }
        const FormatArg& arg = *next++;
        // An argument of the wrong type is used up but adds nothing. Example: u"%s has %ld" with
        // u"a" and 3 gives "a has 3".
        if (conversion == u's') {
            if (const auto* text = std::get_if<std::u16string_view>(&arg)) {
                out += *text;
            }
        } else if (const auto* number = std::get_if<long long>(&arg)) {
            out += Latin1ToUtf16(std::to_string(*number));
        }
    }
    return out;
}

} // namespace korvane
