/*
 * Tests the Wi-Fi settings file wifi/wifisettings.dat on a card: 280 record bytes followed by a
 * little-endian 32-bit check value, 284 bytes in all. Expected files are built with
 * EncodeWiFiSettings and WiFiSettingsCheck. They are read back through ReadWiFiSettings on an
 * in-memory stream, or through LoadWiFiSettings from a temporary card folder, including damaged,
 * short, missing and longer files. Further tests cover the defaults made from a serial number, how
 * text moves between UTF-16 strings and 64-byte single-byte fields, how WriteWiFiSettings replaces
 * the file whole or leaves the card unchanged, its treatment of symbolic links, and reading the
 * first line of wifi/mac.txt.
 */
#include "wifi/WiFiSettings.h"

#include "platform/AtomicFile.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A card's root in the temporary folder, with the paths of the Wi-Fi files on it.
class CardFolder {
public:
    // Each CardFolder owns its own temporary root; the wifi folder and its files exist only once a
    // test creates them.
    const fs::path& Root() const { return m_dir.Path(); }
    fs::path WiFi() const { return Root() / "wifi"; }
    fs::path Settings() const { return WiFi() / "wifisettings.dat"; }
    void MakeWiFiFolder() const { fs::create_directory(WiFi()); }

    // Creates any missing parent folders and replaces existing content, so it can also place a
    // plain file where a folder is expected, such as at WiFi().
    void WriteFile(const fs::path& path, const Bytes& bytes) const {
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << path;
    }

    // Every entry below the root with its content ("<dir>" for folders), to see that nothing moved.
    std::map<std::string, Bytes> Snapshot() const {
        std::map<std::string, Bytes> entries;
        for (const auto& entry : fs::recursive_directory_iterator(Root())) {
            const std::string name = fs::relative(entry.path(), Root()).generic_string();
            entries[name] = entry.is_directory() ? Bytes{'<', 'd', 'i', 'r', '>'} : Read(entry);
        }
        return entries;
    }

    // Reads the whole file; a missing or unreadable file gives no bytes.
    static Bytes Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

private:
    test::TempDir m_dir;
};

// Keeps every byte, embedded zeros included, because the length comes from the view and not from a
// terminator.
Bytes Text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Sets all bytes to fill, then copies bytes from the start. bytes must not be longer than the
// field.
WiFiTextField Field(const Bytes& bytes, std::uint8_t fill = 0) {
    WiFiTextField field;
    field.fill(fill);
    std::copy(bytes.begin(), bytes.end(), field.begin());
    return field;
}

// Least significant byte first: 0xC0A8010A becomes 0A 01 A8 C0, the order checked at offset 272
// below.
void AppendLe32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// The file as the device writes it: the record's bytes and their check value.
Bytes SettingsFile(const WiFiSettingsRecord& record) {
    // The check value is computed from the record itself, the same way the code under test
    // computes it, and appended after the 280 encoded bytes.
    const WiFiSettingsBytes bytes = EncodeWiFiSettings(record);
    Bytes file(bytes.begin(), bytes.end());
    AppendLe32(file, WiFiSettingsCheck(record));
    return file;
}

// A record in which every field, the reserved bytes and the bytes after each text's terminating
// zero hold something that a careless reader or writer would lose.
WiFiSettingsRecord FullRecord() {
    // The Standalone name fills all 64 bytes with no zero. The passwords hold bytes after their
    // zero, including CR, LF and 0xFF, over a non-zero fill. The client name has a byte above 127,
    // and the reserved bytes have high bits set.
    WiFiSettingsRecord record;
    record.m_mode = kWiFiModeClient;
    record.m_szStandaloneName = Field(Text(std::string(64, 'N')));
    record.m_szStandalonePassword = Field(Text(std::string("pass\0junk\r\n", 11)), 0xEE);
    record.m_standaloneSecurity = kWiFiSecurityWpa2Legacy;
    record.m_szClientName = Field(Text("Office\xE9"));
    record.m_szClientPassword = Field(Text(std::string("secret\0\xFF", 8)), 0x7F);
    record.m_clientSecurity = kWiFiSecurityWpa;
    record.m_clientAddressMode = kWiFiAddressManual;
    record.m_clientIpAddress = 0xC0A8010A; // 192.168.1.10
    record.m_reserved = {0x01, 0x80, 0x00, 0xFE};
    return record;
}

// What the defaults must be on disk: all zero apart from the Standalone name.
WiFiSettingsBytes DefaultBytes(std::string_view name) {
    // The name goes at offset 4, where the Standalone name field starts; everything else stays
    // zero.
    WiFiSettingsBytes bytes{};
    std::copy(name.begin(), name.end(), bytes.begin() + 4);
    return bytes;
}

TEST(WiFiSettingsCheck, IsDjb2OverTheRecordBytes) {
    WiFiSettingsBytes ones;
    ones.fill(0xFF);
    const WiFiSettingsBytes named = DefaultBytes("ORVIK-X-123456789");
    // Values computed independently of this code; the 0xFF case fails if bytes are taken as signed.
    const struct {
        const char* name;
        WiFiSettingsBytes bytes;
        std::uint32_t check;
    } cases[] = {
        {"all zero", WiFiSettingsBytes{}, 0x6B3F5405},
        {"all 0xFF", ones, 0x5DD3386D},
        {"default name", named, 0x1344CCBF},
    };
    // Each byte array is decoded into a record first, because the check function takes a record,
    // not raw bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WiFiSettingsCheck(DecodeWiFiSettings(c.bytes)), c.check);
    }
}

// An in-memory stream that counts how often it is closed.
struct MemoryStream {
    // The bytes served, how many of them have been read so far, and how often stdio has closed the
    // stream.
    Bytes bytes;
    std::size_t position = 0;
    int closes = 0;
};

// Wraps a MemoryStream in a read-only stdio stream through fopencookie. Reads copy at most the
// bytes that remain and return 0 at the end, which stdio treats as end of file. The MemoryStream
// must outlive the returned FILE.
std::FILE* OpenMemoryStream(MemoryStream& stream) {
    cookie_io_functions_t functions{};
    functions.read = [](void* cookie, char* buffer, std::size_t size) -> ssize_t {
        auto* s = static_cast<MemoryStream*>(cookie);
        const std::size_t n = std::min(size, s->bytes.size() - s->position);
        std::memcpy(buffer, s->bytes.data() + s->position, n);
        s->position += n;
        return static_cast<ssize_t>(n);
    };
    functions.close = [](void* cookie) -> int {
        ++static_cast<MemoryStream*>(cookie)->closes;
        return 0;
    };
    return fopencookie(&stream, "rb", functions);
}

TEST(ReadWiFiSettings, ResultCodesAndClosesTheFileOnce) {
    const Bytes good = SettingsFile(FullRecord());
    Bytes damaged = good;
    // Offset 100 lies in the Standalone password's fill after its text; it is still covered by the
    // check value.
    damaged[100] ^= 0x01;
    Bytes wrongCheck = good;
    // Offset 283 is the most significant byte of the little-endian check value.
    wrongCheck[283] ^= 0x80;
    Bytes longer = good;
    longer.insert(longer.end(), 16, 0xAA);
    // The result codes these cases fix: -2 for fewer than 280 bytes, -3 for a whole record with
    // fewer than 4 check bytes, -4 for a check value that does not match, and 0 otherwise, with
    // any bytes after 284 ignored.
    const struct {
        const char* name;
        Bytes bytes;
        int result;
    } cases[] = {
        {"empty", {}, -2},
        {"279 bytes", Bytes(good.begin(), good.begin() + 279), -2},
        {"record only", Bytes(good.begin(), good.begin() + 280), -3},
        {"283 bytes", Bytes(good.begin(), good.begin() + 283), -3},
        {"record byte changed", damaged, -4},
        {"check byte changed", wrongCheck, -4},
        {"matching", good, 0},
        {"matching with bytes after", longer, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryStream stream{c.bytes};
        std::FILE* file = OpenMemoryStream(stream);
        ASSERT_NE(file, nullptr);
        WiFiSettingsRecord record;
        EXPECT_EQ(ReadWiFiSettings(file, record), c.result);
        // The stream is closed exactly once for every result, so ReadWiFiSettings closes the FILE
        // it is given, including on failure.
        EXPECT_EQ(stream.closes, 1);
        if (c.result == 0) {
            EXPECT_EQ(record, FullRecord());
        }
    }
    WiFiSettingsRecord record;
    // A null stream gives -1; there is nothing to close.
    EXPECT_EQ(ReadWiFiSettings(nullptr, record), -1);
}

TEST(LoadWiFiSettings, MatchingFileLoadsAsStoredAndBytesAfterTheRecordAreIgnored) {
    // No extra bytes, one zero byte, and 40 bytes after the 284-byte file.
    for (const Bytes& trailing : {Bytes{}, Bytes{0x00}, Bytes(40, 0x5A)}) {
        SCOPED_TRACE(trailing.size());
        CardFolder card;
        Bytes file = SettingsFile(FullRecord());
        file.insert(file.end(), trailing.begin(), trailing.end());
        card.WriteFile(card.Settings(), file);

        WiFiSettingsRecord record;
        LoadWiFiSettings(record, "123", card.Root());
        // The CR and LF after the password's terminating zero are not part of the text: kept.
        EXPECT_EQ(record, FullRecord());
        EXPECT_EQ(WiFiFieldText(record.m_szStandaloneName), std::u16string(64, u'N'));
        // Loading must leave the file on the card byte for byte as it was.
        EXPECT_EQ(CardFolder::Read(card.Settings()), file);
    }
}

TEST(LoadWiFiSettings, MissingShortOrDamagedFileGivesTheDefaultsAndStaysUntouched) {
    const Bytes good = SettingsFile(FullRecord());
    const auto truncated = [&](std::size_t size) {
        return Bytes(good.begin(), good.begin() + size);
    };
    // Flips bit 5 of one byte. The offsets below hit the mode, the fill after the password's text,
    // the last reserved byte and a check byte.
    const auto flipped = [&](std::size_t at) {
        Bytes bytes = good;
        bytes[at] ^= 0x20;
        return bytes;
    };
    const auto withFile = [](const Bytes& bytes) {
        return [bytes](const CardFolder& card) { card.WriteFile(card.Settings(), bytes); };
    };
    const struct {
        const char* name;
        std::function<void(const CardFolder&)> prepare;
    } cases[] = {
        {"no wifi folder", [](const CardFolder&) {}},
        {"no file", [](const CardFolder& card) { card.MakeWiFiFolder(); }},
        {"empty file", withFile({})},
        {"283 bytes", withFile(truncated(283))},
        {"first byte", withFile(flipped(0))},
        {"after a text", withFile(flipped(80))},
        {"reserved", withFile(flipped(279))},
        {"check value", withFile(flipped(282))},
        {"file is a folder",
         [](const CardFolder& card) { fs::create_directories(card.Settings()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardFolder card;
        c.prepare(card);
        const auto before = card.Snapshot();

        // Starts from a full record so that any field the defaults fail to reset shows in the
        // comparison.
        WiFiSettingsRecord record = FullRecord();
        LoadWiFiSettings(record, "123456789", card.Root());
        EXPECT_EQ(EncodeWiFiSettings(record), DefaultBytes("ORVIK-X-123456789"));
        // Nothing on the card may change, so loading never writes defaults back or removes a bad
        // file.
        EXPECT_EQ(card.Snapshot(), before);
    }
}

TEST(LoadWiFiSettings, EndsEachTextAtItsFirstCarriageReturnThenLineFeed) {
    // As the expected values show, a CR directly before an LF becomes zero and the LF stays. A
    // lone LF or CR inside the text becomes zero, as does a CR in the field's last byte. Line ends
    // after the text's first zero are left as they are.
    const struct {
        const char* name;
        Bytes stored;
        Bytes loaded;
    } cases[] = {
        {"CRLF", Text("Home\r\n"), Text(std::string("Home\0\n", 6))},
        {"LF before CR", Text("a\nb\rc"), Text(std::string("a\0b\0c", 5))},
        {"only a line end", Text("\r\n"), Text(std::string("\0\n", 2))},
        {"CR as 64th byte", Text(std::string(63, 'x') + "\r"), Text(std::string(63, 'x') + '\0')},
        {"after the zero", Text(std::string("ab\0\r\n", 5)), Text(std::string("ab\0\r\n", 5))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WiFiSettingsRecord stored = FullRecord();
        // The same bytes go into all four text fields, so the rule must hold for each of them.
        stored.m_szStandaloneName = Field(c.stored);
        stored.m_szStandalonePassword = Field(c.stored);
        stored.m_szClientName = Field(c.stored);
        stored.m_szClientPassword = Field(c.stored);
        CardFolder card;
        card.WriteFile(card.Settings(), SettingsFile(stored));

        WiFiSettingsRecord record;
        LoadWiFiSettings(record, "", card.Root());
        for (const WiFiTextField* field :
             {&record.m_szStandaloneName, &record.m_szStandalonePassword, &record.m_szClientName,
              &record.m_szClientPassword}) {
            EXPECT_EQ(*field, Field(c.loaded));
        }
        // Rewriting the texts must not touch the reserved bytes.
        EXPECT_EQ(record.m_reserved, stored.m_reserved);
    }
}

TEST(ResetWiFiSettings, ClearsEverythingButTheNameMadeFromTheSerialNumber) {
    // The serial is appended to the fixed prefix. At most 20 of its bytes are kept, so the
    // 26-letter serial stops at T. It also ends at its first zero byte ("12", zero, "34" keeps
    // "12"), and bytes above 127 are copied unchanged.
    const struct {
        std::string serial;
        std::string name;
    } cases[] = {
        {"", "ORVIK-X-"},
        {"123456789", "ORVIK-X-123456789"},
        {"\xE9t\xE9", "ORVIK-X-\xE9t\xE9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ORVIK-X-ABCDEFGHIJKLMNOPQRST"},
        {std::string{'1', '2', '\0', '3', '4'}, "ORVIK-X-12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Start from a record full of values so that anything not cleared shows.
        WiFiSettingsRecord record = FullRecord();
        // Filling the name with 'Z' makes any byte past the new name that is not cleared show.
        record.m_szStandaloneName.fill('Z');
        ResetWiFiSettings(record, c.serial);
        EXPECT_EQ(EncodeWiFiSettings(record), DefaultBytes(c.name));
    }
}

TEST(WiFiTextField, ConvertsBetweenEditorTextAndSingleByteField) {
    const std::u16string long64(64, u'a');
    // StoreWiFiText writes each UTF-16 unit below 0x100 as one byte, writes at most 64 bytes, and
    // stops at the first wider unit. It adds a zero only if room is left and leaves later bytes
    // alone. WiFiFieldText reads up to the first zero or 64 bytes.
    const struct {
        const char* name;
        std::u16string text;
        std::u16string readBack;
        Bytes stored; // followed by the untouched 'x' filler, if room remains
    } cases[] = {
        {"short", u"Home", u"Home", {'H', 'o', 'm', 'e', 0}},
        {"empty", u"", u"", {0}},
        {"63 characters", std::u16string(63, u'a'), std::u16string(63, u'a'),
         Text(std::string(63, 'a') + '\0')},
        {"64 characters, no zero", long64, long64, Bytes(64, 'a')},
        {"longer than the field", std::u16string(70, u'a'), long64, Bytes(64, 'a')},
        {"Latin-1 character", u"Caf\u00E9", u"Caf\u00E9", {'C', 'a', 'f', 0xE9, 0}},
        {"stops before a wider character", u"ab\u0100cd", u"ab", {'a', 'b', 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WiFiTextField field;
        field.fill('x');
        StoreWiFiText(field, c.text);
        EXPECT_EQ(field, Field(c.stored, 'x'));
        EXPECT_EQ(WiFiFieldText(field), c.readBack);
    }
}

TEST(WriteWiFiSettings, WritesTheRecordAndCheckValueWhole) {
    CardFolder card;
    // A longer file from elsewhere: what follows the 284 bytes must not survive.
    card.WriteFile(card.Settings(), Bytes(300, 0x33));
    const WiFiSettingsRecord written = FullRecord();
    ASSERT_TRUE(WriteWiFiSettings(written, card.Root()));

    const Bytes file = CardFolder::Read(card.Settings());
    // Exactly 284 bytes: the 16 extra bytes of the longer old file are gone.
    ASSERT_EQ(file.size(), kWiFiSettingsFileSize);
    const auto at = [&](std::size_t offset, std::size_t size) {
        return Bytes(file.begin() + static_cast<std::ptrdiff_t>(offset),
                     file.begin() + static_cast<std::ptrdiff_t>(offset + size));
    };
    // Mode at offset 0 and the Standalone name at 4. The password starts at 68, Standalone
    // security at 132 (3 for the legacy WPA2 value here) and the client name at 136.
    EXPECT_EQ(at(0, 4), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(at(4, 64), Bytes(64, 'N'));
    EXPECT_EQ(at(68, 11), Text(std::string("pass\0junk\r\n", 11)));
    EXPECT_EQ(at(132, 4), (Bytes{3, 0, 0, 0}));
    EXPECT_EQ(at(136, 8), Text(std::string("Office\xE9\0", 8)));
    // Client security, address mode, the address least significant byte first, then the reserved
    // bytes, from offset 264.
    EXPECT_EQ(at(264, 16),
              (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 10, 1, 168, 192, 0x01, 0x80, 0x00, 0xFE}));
    Bytes check;
    AppendLe32(check, WiFiSettingsCheck(written));
    EXPECT_EQ(at(280, 4), check);
    // Nothing else is left in the folder, such as a staging file.
    EXPECT_EQ(std::distance(fs::directory_iterator(card.WiFi()), fs::directory_iterator()), 1);

    WiFiSettingsRecord read;
    LoadWiFiSettings(read, "", card.Root());
    EXPECT_EQ(read, written);
}

// Each case leaves the card in a state where the file cannot be replaced. The last case keeps a
// valid old file and blocks the staging name with a non-empty folder.
TEST(WriteWiFiSettings, FailsAndChangesNothingWhenTheFileCannotBeReplaced) {
    const struct {
        const char* name;
        std::function<void(const CardFolder&)> prepare;
    } cases[] = {
        {"no wifi folder", [](const CardFolder&) {}},
        {"wifi is a file", [](const CardFolder& card) { card.WriteFile(card.WiFi(), Text("x")); }},
        {"settings file is a folder",
         [](const CardFolder& card) { fs::create_directories(card.Settings() / "inside"); }},
        // The previous settings must survive a write that fails half-way.
        {"staging blocked, old file present",
         [](const CardFolder& card) {
             card.WriteFile(card.Settings(), SettingsFile(FullRecord()));
             card.WriteFile(StagingPathFor(card.Settings()) / "inside", Text("x"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardFolder card;
        c.prepare(card);
        const auto before = card.Snapshot();
        WiFiSettingsRecord record;
        // Any valid record will do; the reset only gives the write something to write.
        ResetWiFiSettings(record, "42");
        EXPECT_FALSE(WriteWiFiSettings(record, card.Root()));
        // A failed write leaves the card exactly as it was, including any old file.
        EXPECT_EQ(card.Snapshot(), before);
    }
}

// Links on the card are never written through: a "wifi" folder that is a link is refused, and a
// link at the file's or the staging file's name is replaced as a name.
TEST(WriteWiFiSettings, NeverWritesThroughALink) {
    const test::TempDir outside;
    const fs::path victim = outside.Write("victim", "outside");
    WiFiSettingsRecord record;
    ResetWiFiSettings(record, "42");
    {
        CardFolder card;
        // The wifi folder is a link to a folder outside the card; the write must refuse it and
        // create nothing there.
        fs::create_directory_symlink(outside.Path(), card.WiFi());
        EXPECT_FALSE(WriteWiFiSettings(record, card.Root()));
        EXPECT_FALSE(fs::exists(outside.Path() / "wifisettings.dat"));
    }
    CardFolder card;
    card.MakeWiFiFolder();
    // Both the file's name and the staging name are links to the outside file. The write must
    // replace the links themselves, not follow them.
    fs::create_symlink(victim, card.Settings());
    fs::create_symlink(victim, StagingPathFor(card.Settings()));
    ASSERT_TRUE(WriteWiFiSettings(record, card.Root()));
    EXPECT_EQ(outside.Read("victim"), "outside");
    EXPECT_FALSE(fs::is_symlink(card.Settings()));
    EXPECT_EQ(fs::file_size(card.Settings()), 284u);
    // symlink_status does not follow the link, so even a link left at the staging name would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(StagingPathFor(card.Settings()))));
}

TEST(ReadMacText, FirstLineAtMost19BytesWithoutLineEnd) {
    // The first line of wifi/mac.txt is kept up to 19 bytes, without its CR or LF, and each byte
    // becomes the character with the same code. A missing file, an empty file or an empty first
    // line gives no value. For example, the 23-byte line keeps its first 19 bytes.
    const struct {
        const char* name;
        const char* content; // nullptr: no file
        std::optional<std::u16string> text;
    } cases[] = {
        {"missing", nullptr, std::nullopt},
        {"empty", "", std::nullopt},
        {"empty first line", "\n00:11:22:33:44:55\n", std::nullopt},
        {"LF", "00:11:22:33:44:55\nsecond\n", u"00:11:22:33:44:55"},
        {"CRLF", "00:11:22:33:44:55\r\n", u"00:11:22:33:44:55"},
        {"no line end", "00:11:22:33:44:55", u"00:11:22:33:44:55"},
        {"long line", "00:11:22:33:44:55:66:77\n", u"00:11:22:33:44:55:6"},
        {"CR as 19th byte", "001122334455667788\r\n", u"001122334455667788"},
        {"bytes above 127", "\xC4\xE9\n", u"\u00C4\u00E9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardFolder card;
        card.MakeWiFiFolder();
        if (c.content != nullptr) {
            card.WriteFile(card.WiFi() / "mac.txt", Text(c.content));
        }
        EXPECT_EQ(ReadMacText(card.Root()), c.text);
    }
}

} // namespace
} // namespace korvane
