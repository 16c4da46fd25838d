#include "app/PassIni.h"

#include "text/Utf.h"

#include <fstream>
#include <iterator>

namespace korvane {

namespace {

// The next line including its line feed, at most `limit` bytes of it; the rest of a longer line
// is skipped so that the following read starts on the next line.
std::optional<std::string_view> NextLine(std::string_view& content) {
    if (content.empty()) {
        return std::nullopt;
    }
    const std::size_t end = content.find('\n');
    const std::size_t length = end == std::string_view::npos ? content.size() : end + 1;
    const std::string_view line = content.substr(0, std::min(length, kPassIniLineLimit));
    content.remove_prefix(length);
    return line;
}

std::string_view StripLineEnd(std::string_view value) {
    for (int i = 0; i < 2 && !value.empty(); ++i) {
        if (value.back() != '\r' && value.back() != '\n') {
            break;
        }
        value.remove_suffix(1);
    }
    return value;
}

// At most `limit` bytes, backing off so that no UTF-8 sequence is cut in two.
std::string_view CutUtf8(std::string_view value, std::size_t limit) {
    if (value.size() <= limit) {
        return value;
    }
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return value.substr(0, cut);
}

} // namespace

PassIniValues ParsePassIni(std::string_view content) {
    PassIniValues values;
    constexpr std::string_view kSerialPrefix = "serial=";
    constexpr std::string_view kPasswordPrefix = "pass=";
    if (auto line = NextLine(content); line && line->starts_with(kSerialPrefix)) {
        // Nine bytes of the serial number (its line end among them when it is shorter), then
        // the line end goes.
        const std::string_view value = CutUtf8(line->substr(kSerialPrefix.size()), kSerialBytes);
        values.serial = Utf8ToUtf16(StripLineEnd(value));
    }
    if (auto line = NextLine(content); line && line->starts_with(kPasswordPrefix)) {
        const std::string_view value = StripLineEnd(line->substr(kPasswordPrefix.size()));
        values.password = Utf8ToUtf16(CutUtf8(value, kPasswordBytes));
    }
    return values;
}

PassIniValues ReadPassIni(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    // Only the first two lines matter, each up to its limit: the rest of a longer line is
    // skipped unread into memory, and nothing after line 2 is read at all.
    std::string content;
    for (int line = 0; line < 2 && in; ++line) {
        std::size_t kept = 0;
        for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
            if (kept < kPassIniLineLimit) {
                content += static_cast<char>(c);
                ++kept;
            }
            if (c == '\n') {
                if (kept == kPassIniLineLimit && content.back() != '\n') {
                    content += '\n'; // the cut line still ends where the file's line ends
                }
                break;
            }
        }
    }
    return ParsePassIni(content);
}

} // namespace korvane
