/*
 * Tests the parsers that turn the updater's form bodies into typed requests. Each parse returns a
 * result that tests as true on success and carries `value` or, on refusal, a non-empty `error`.
 * Update and login bodies must start with "serial=" then "&pwd=", and for update bodies the flags
 * and the client version are read from the end, so everything between is the password.
 * Registration values arrive hex-encoded. `RegistrationBody` produces that encoding, so the
 * decoder is checked against the same bytes the updater sends. Log file names and folder paths
 * must stay inside their folder.
 */
#include "server/RequestForms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::server {
namespace {

TEST(UpdateRequestTest, TakesTheBodyApartByItsKnownKeys) {
    struct Case {
        std::string body;
        std::string serial;
        std::string password;
        bool notify;
        bool batch;
        std::int64_t version;
    };
    // In the fifth case the password keeps its raw "&", "=" and "%" and ends only where
    // "&notify=1&clientversion=340" begins. In the last case only the final "&clientversion=340"
    // is taken as the version, and the earlier "&clientversion=1" stays in the password.
    const std::vector<Case> cases = {
        {"serial=123456789&pwd=secret&clientversion=340", "123456789", "secret", false, false, 340},
        {"serial=1&pwd=s&notify=1&clientversion=340", "1", "s", true, false, 340},
        {"serial=1&pwd=s&batch=1&clientversion=340", "1", "s", false, true, 340},
        {"serial=1&pwd=s&notify=1&batch=1&clientversion=7", "1", "s", true, true, 7},
        // The updater does not encode the password: "&", "=" and "%" arrive raw.
        {"serial=1&pwd=a&b=c%20&pwd=x&notify=1&clientversion=340", "1", "a&b=c%20&pwd=x", true,
         false, 340},
        {"serial=1&pwd=&clientversion=340", "1", "", false, false, 340},
        {"serial=1&pwd=&clientversion=1&clientversion=340", "1", "&clientversion=1", false, false,
         340},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto parsed = ParseUpdateRequest(c.body);
        ASSERT_TRUE(parsed) << parsed.error;
        EXPECT_EQ(parsed.value->serial, c.serial);
        EXPECT_EQ(parsed.value->password, c.password);
        EXPECT_EQ(parsed.value->notify, c.notify);
        EXPECT_EQ(parsed.value->batch, c.batch);
        EXPECT_EQ(parsed.value->clientVersion, c.version);
    }
}

// Serial must come first under its exact key, a password key must be present, and the version must
// be a non-empty, unsigned decimal.
TEST(UpdateRequestTest, RefusesBodiesThatLackAPartOrAreOutOfOrder) {
    for (const char* body : {
             "",
             "serial=1&pwd=s",                    // no client version
             "serial=1&pwd=s&clientversion=",     // empty version
             "serial=1&pwd=s&clientversion=34x",  // not a number
             "serial=1&pwd=s&clientversion=-1",   // negative
             "pwd=s&serial=1&clientversion=340",  // serial not first
             "serial=1&clientversion=340",        // no password
             "serial=&pwd=s&clientversion=340",   // empty serial
             "xserial=1&pwd=s&clientversion=340", // not the updater's key
         }) {
        SCOPED_TRACE(body);
        const auto parsed = ParseUpdateRequest(body);
        EXPECT_FALSE(parsed);
        EXPECT_FALSE(parsed.error.empty());
    }
}

// A login body has no trailing keys, so everything after "pwd=" is the password, and a body
// without "pwd=" is refused.
TEST(LoginRequestTest, ThePasswordRunsToTheEndOfTheBody) {
    const auto parsed = ParseLoginRequest("serial=42&pwd=x&notify=1");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed.value->serial, "42");
    EXPECT_EQ(parsed.value->password, "x&notify=1");
    EXPECT_FALSE(ParseLoginRequest("serial=42"));
}

// Indexes 0 and 65534 are read as given, and -1 is accepted as well. Refused are an empty value,
// -2, a leading "+", trailing characters, another key, a repeated key and a leading space.
TEST(GetRequestTest, TakesAnIndexOrTheClosingMinusOne) {
    EXPECT_EQ(ParseGetRequest("f=0").value, 0);
    EXPECT_EQ(ParseGetRequest("f=65534").value, 65534);
    EXPECT_EQ(ParseGetRequest("f=-1").value, -1);
    for (const char* body : {"", "f=", "f=-2", "f=+1", "f=1x", "g=1", "f=1&f=2", " f=1"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(ParseGetRequest(body));
    }
}

// The body the updater sends: each value as upper-case hexadecimal of its UTF-8 bytes and 00.
std::string RegistrationBody(const std::vector<std::pair<std::string, std::string>>& fields,
                             bool english) {
    // Each byte becomes two upper-case hex digits, high nibble first. For example "a" (0x61) gives
    // "61", and the first byte 0xE3 of a UTF-8 character gives "E3".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string body;
    for (const auto& [key, value] : fields) {
        if (!body.empty()) {
            body += '&';
        }
        body += key + "=";
        for (const char c : value) {
            body += kHex[static_cast<unsigned char>(c) >> 4];
            body += kHex[static_cast<unsigned char>(c) & 0x0f];
        }
        // The terminating "00" is added even for an empty value, so an empty zip is sent as
        // "zip=00".
        body += "00";
    }
    if (english) {
        body += "&lang=en";
    }
    return body;
}

// The entries follow the order of `kRegistrationKeys`, since the tests compare `fields[i]` with
// `kFullForm[i]`. They cover a multi-byte UTF-8 value, an empty zip and an address2 of spaces
// only.
const std::vector<std::pair<std::string, std::string>> kFullForm = {
    {"name", "abc"},         {"company", "\xE3\x81\x82"}, {"distributor", "Shop"}, {"zip", ""},
    {"address1", "1 Road"},  {"address2", "  "},          {"phone", "0123"},       {"fax", "4567"},
    {"email", "a@b.example"}};

TEST(RegistrationTest, DecodesTheNineFieldsAndTheLanguage) {
    const std::string body = RegistrationBody(kFullForm, true);
    // The worked values of the updater's encoding.
    ASSERT_NE(body.find("name=61626300&"), std::string::npos);
    ASSERT_NE(body.find("company=E3818200&"), std::string::npos);
    ASSERT_NE(body.find("zip=00&"), std::string::npos);

    const auto english = ParseRegistration(body);
    ASSERT_TRUE(english) << english.error;
    for (std::size_t i = 0; i < kRegistrationKeys.size(); ++i) {
        EXPECT_EQ(english.value->fields[i], kFullForm[i].second) << kRegistrationKeys[i];
    }
    EXPECT_EQ(english.value->language, "en");

    // Without a "lang" pair the language is "jp".
    const auto japanese = ParseRegistration(RegistrationBody(kFullForm, false));
    ASSERT_TRUE(japanese) << japanese.error;
    EXPECT_EQ(japanese.value->language, "jp");

    // Lower-case digits and another order of the keys are read as well.
    const auto lower = ParseRegistration(
        "email=6100&fax=6100&phone=6100&address2=6100&address1=6100&zip=00&distributor=6100&"
        "company=6100&name=e3818200");
    ASSERT_TRUE(lower) << lower.error;
    // Field 0 is the name whatever the order of keys in the body, and lower-case "e3818200"
    // decodes to the same three bytes as "E3818200".
    EXPECT_EQ(lower.value->fields[0], "\xE3\x81\x82");
}

TEST(RegistrationTest, RefusesMissingEmptyOrMalformedFields) {
    const auto without = [](const std::string& key) {
        auto fields = kFullForm;
        std::erase_if(fields, [&](const auto& field) { return field.first == key; });
        return RegistrationBody(fields, false);
    };
    const auto with = [](const std::string& key, const std::string& value) {
        auto fields = kFullForm;
        for (auto& field : fields) {
            if (field.first == key) {
                field.second = value;
            }
        }
        return RegistrationBody(fields, false);
    };
    const std::string full = RegistrationBody(kFullForm, false);
    // Refused are: a missing key, an empty name or distributor, a 1001-byte fax, a repeated key,
    // an unknown key, a language other than "en", a repeated "lang", and a pair without "=".
    const std::vector<std::string> bodies = {
        "",
        without("email"),
        without("zip"),
        with("name", ""),        // required
        with("distributor", ""), // required
        with("fax", std::string(1001, 'x')),
        full + "&name=6100",       // a field twice
        full + "&serial=3100",     // unknown field
        full + "&lang=de",         // unknown language
        full + "&lang=en&lang=en", // language twice
        full + "&junk",            // no "="
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, 80));
        EXPECT_FALSE(ParseRegistration(body));
    }
    // Values that are not hexadecimal text ended by exactly one 00.
    for (const char* value : {"616263", "6162630", "6G00", "", "61006200", "610000"}) {
        SCOPED_TRACE(value);
        std::string body = full;
        // "61626300" is the encoded name "abc", which is the first field, so `find` hits it and
        // the eight characters are swapped for the bad value.
        body.replace(body.find("61626300"), 8, value);
        EXPECT_FALSE(ParseRegistration(body));
    }
}

TEST(LogNamesTest, FileNamesAndFoldersThatCouldLeaveTheirPlaceAreRefused) {
    // Dots inside a name, spaces and non-ASCII bytes are accepted. Only names that are empty, "."
    // or "..", or that hold a separator, a drive prefix or a control character, are refused, and
    // so is a 256-byte name.
    for (const char* name : {"a.log", "log 2019-05-01.txt", "..a", "a..", "\xE3\x81\x82.log"}) {
        EXPECT_TRUE(IsSafeFileName(name)) << name;
    }
    for (const char* name : {"", ".", "..", "a/b", "/a", "a\\b", "C:a", "a\nb", "a\x7f"}) {
        EXPECT_FALSE(IsSafeFileName(name)) << name;
    }
    EXPECT_FALSE(IsSafeFileName(std::string(256, 'a')));

    // A folder is a relative path with "/" separators and may be empty. Segments of ".." or ".",
    // an absolute path, a doubled or trailing slash, a backslash and a drive prefix are refused.
    for (const char* body : {"dir=2019", "dir=2019/05", "dir=a b/c&d", "dir="}) {
        EXPECT_TRUE(ParseLogDirectory(body)) << body;
    }
    EXPECT_EQ(ParseLogDirectory("dir=2019/05").value, "2019/05");
    for (const char* body : {"", "folder=2019", "dir=../x", "dir=2019/../..", "dir=/etc",
                             "dir=a//b", "dir=a/", "dir=./a", "dir=a\\b", "dir=C:/x"}) {
        EXPECT_FALSE(ParseLogDirectory(body)) << body;
    }
}

} // namespace
} // namespace korvane::server
