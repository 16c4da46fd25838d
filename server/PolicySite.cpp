/*
 * Serves the two privacy-policy pages and their logo, preferring files in a configured folder over
 * the built-in text and image. Page and Logo first ask BuiltInPage whether the language is known,
 * so only "en" and "jp" ever yield a document, and only then look in the folder through
 * FromFolder. FromFolder gives nothing when the folder is unset or the file is missing, not a
 * regular file, or unreadable, and the built-in copy is served instead. PagesWithoutMarker reads
 * the same folder pages and reports those in which no single line holds kPolicyMarker. The object
 * keeps only the folder path and reads the files anew on every call, so a changed file shows on
 * the next request.
 */
#include "server/PolicySite.h"

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

namespace korvane::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnglishPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="description" content="QX user-reg privacy policy">
<title>Privacy policy for user registration</title>
</head>
<body>
<p><img src="qx-logo/qx-logo_QX_0.6.png" alt="logo"></p>
<h1>Privacy policy for user registration</h1>
<p>When you register your device we keep the information you enter (name, company, distributor,
postal address, telephone and fax numbers, e-mail address) together with the device's serial
number. We use it only to confirm the registration, to support your device and, when you ask for
it, to tell you about software updates.</p>
<p>We do not pass your information to third parties except where the law requires it. You may ask
us at any time to show, correct or delete what we keep about you.</p>
</body>
</html>
)html";

constexpr std::string_view kJapanesePage = R"html(<!DOCTYPE html>
<html lang="ja">
<head>
<meta charset="utf-8">
<meta name="description" content="QX user-reg privacy policy">
<title>ユーザー登録に関する個人情報保護方針</title>
</head>
<body>
<p><img src="qx-logo/qx-logo_QX_0.6.png" alt="logo"></p>
<h1>ユーザー登録に関する個人情報保護方針</h1>
<p>機器を登録する際に入力された情報（氏名、会社名、販売店、住所、電話番号、FAX 番号、電子メールアドレス）は、
機器のシリアル番号とともに保管します。これらの情報は、登録の確認、機器のサポート、およびご希望の場合の
ソフトウェア更新のお知らせにのみ使用します。</p>
<p>法令に基づく場合を除き、お客様の情報を第三者に提供することはありません。保管している情報の開示、訂正、
削除はいつでもお申し出いただけます。</p>
</body>
</html>
)html";

// A small PNG image: three bars on a blue field.
constexpr std::array<unsigned char, 96> kLogo = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x10, 0x08, 0x02, 0x00, 0x00, 0x00, 0xeb, 0xb5, 0xaa,
    0xfa, 0x00, 0x00, 0x00, 0x27, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8, 0x3f, 0x40, 0x80,
    0x61, 0xc4, 0x5b, 0x2c, 0xe2, 0xd6, 0x83, 0x86, 0xa8, 0x2b, 0x3e, 0x6a, 0xf1, 0xa8, 0xc5, 0xa3,
    0x16, 0x8f, 0x5a, 0x4c, 0x7d, 0x8b, 0x47, 0x2b, 0x09, 0x9a, 0x01, 0x00, 0xeb, 0x29, 0x83, 0x3c,
    0xd0, 0x85, 0xc4, 0xba, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};

// Doubles as the language check for Page and Logo: the keys are "en" and "jp", and anything else,
// including "ja" or an empty string, gives none.
std::optional<std::string_view> BuiltInPage(std::string_view language) {
    if (language == "en") {
        return kEnglishPage;
    }
    if (language == "jp") {
        return kJapanesePage;
    }
    return std::nullopt;
}

// Tests each line on its own, so a marker broken across a line end does not count. For "a\nb" the
// first pass checks "a", the second checks "b" (find returns npos and substr keeps the whole
// rest), and then the view is empty.
bool HasMarkerInOneLine(std::string_view page) {
    while (!page.empty()) {
        const std::size_t end = page.find('\n');
        if (page.substr(0, end).find(kPolicyMarker) != std::string_view::npos) {
            return true;
        }
        // With no line end left, the line just checked was the last and the view empties; a
        // trailing '\n' also leaves an empty view, which ends the loop.
        page = end == std::string_view::npos ? std::string_view() : page.substr(end + 1);
    }
    return false;
}

} // namespace

PolicySite::PolicySite(fs::path folder) : m_folder(std::move(folder)) {}

// The error_code overload of is_regular_file turns a missing path or a permission failure into
// false instead of an exception. The file is read in binary mode, so the logo bytes reach the
// answer unchanged.
std::optional<std::string> PolicySite::FromFolder(const fs::path& relative) const {
    if (m_folder.empty()) {
        return std::nullopt;
    }
    std::error_code ec;
    // Here `relative` is only ever built from "en" or "jp" and one of two fixed names, so the path
    // stays below m_folder.
    const fs::path path = m_folder / relative;
    if (!fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<PolicyDocument> PolicySite::Page(std::string_view language) const {
    const auto builtIn = BuiltInPage(language);
    if (!builtIn) {
        return std::nullopt;
    }
    // A folder page is served even when it lacks the marker; PagesWithoutMarker only reports such
    // pages.
    auto own = FromFolder(fs::path(language) / "index.html");
    return PolicyDocument{own ? std::move(*own) : std::string(*builtIn),
                          "text/html; charset=utf-8"};
}

std::optional<PolicyDocument> PolicySite::Logo(std::string_view language) const {
    if (!BuiltInPage(language)) {
        return std::nullopt;
    }
    // The folder logo sits below the language folder, so each language may carry its own image.
    auto own = FromFolder(fs::path(language) / kPolicyLogoPath);
    return PolicyDocument{own ? std::move(*own) : std::string(kLogo.begin(), kLogo.end()),
                          "image/png"};
}

std::vector<fs::path> PolicySite::PagesWithoutMarker() const {
    std::vector<fs::path> pages;
    // The same two languages as BuiltInPage; the built-in pages are not checked, and a language
    // with no folder page is not listed.
    for (const std::string_view language : {"en", "jp"}) {
        const fs::path relative = fs::path(language) / "index.html";
        if (const auto own = FromFolder(relative); own && !HasMarkerInOneLine(*own)) {
            pages.push_back(m_folder / relative);
        }
    }
    return pages;
}

} // namespace korvane::server
