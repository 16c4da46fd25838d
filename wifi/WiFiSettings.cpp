#include "wifi/WiFiSettings.h"

#include "platform/AtomicFile.h"
#include "text/Utf.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>

namespace korvane {

namespace fs = std::filesystem;

namespace {

// On-disk offsets. The struct happens to have the same layout, but the file format is defined by
// these numbers and the explicit little-endian coding below, not by the compiler's layout.
constexpr std::size_t kModeOffset = 0;
constexpr std::size_t kStandaloneNameOffset = 4;
constexpr std::size_t kStandalonePasswordOffset = 68;
constexpr std::size_t kStandaloneSecurityOffset = 132;
constexpr std::size_t kClientNameOffset = 136;
constexpr std::size_t kClientPasswordOffset = 200;
constexpr std::size_t kClientSecurityOffset = 264;
constexpr std::size_t kClientAddressModeOffset = 268;
constexpr std::size_t kClientIpAddressOffset = 272;
constexpr std::size_t kReservedOffset = 276;

static_assert(std::is_standard_layout_v<WiFiSettingsRecord>);
static_assert(sizeof(WiFiSettingsRecord) == kWiFiSettingsRecordSize);
static_assert(offsetof(WiFiSettingsRecord, m_mode) == kModeOffset);
static_assert(offsetof(WiFiSettingsRecord, m_szStandaloneName) == kStandaloneNameOffset);
static_assert(offsetof(WiFiSettingsRecord, m_szStandalonePassword) == kStandalonePasswordOffset);
static_assert(offsetof(WiFiSettingsRecord, m_standaloneSecurity) == kStandaloneSecurityOffset);
static_assert(offsetof(WiFiSettingsRecord, m_szClientName) == kClientNameOffset);
static_assert(offsetof(WiFiSettingsRecord, m_szClientPassword) == kClientPasswordOffset);
static_assert(offsetof(WiFiSettingsRecord, m_clientSecurity) == kClientSecurityOffset);
static_assert(offsetof(WiFiSettingsRecord, m_clientAddressMode) == kClientAddressModeOffset);
static_assert(offsetof(WiFiSettingsRecord, m_clientIpAddress) == kClientIpAddressOffset);
static_assert(offsetof(WiFiSettingsRecord, m_reserved) == kReservedOffset);
static_assert(kReservedOffset + 4 == kWiFiSettingsRecordSize);

constexpr char kDefaultNamePrefix[] = "ORVIK-X-";
static_assert(sizeof(kDefaultNamePrefix) - 1 + kWiFiSerialMaxBytes < kWiFiTextFieldSize);

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

std::FILE* OpenForReading(const fs::path& path, bool binary) {
#ifdef _WIN32
    return _wfopen(path.c_str(), binary ? L"rb" : L"r");
#else
    return std::fopen(path.c_str(), binary ? "rb" : "r");
#endif
}

fs::path SettingsPath(const fs::path& cardRoot) {
    return cardRoot / "wifi" / "wifisettings.dat";
}

void PutU32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t GetU32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

std::uint32_t Djb2(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 5381;
    for (const std::uint8_t byte : bytes) {
        value = value * 33u + byte;
    }
    return value;
}

// Length of the field's text: up to its first zero byte, or the whole field.
std::size_t TextLength(const WiFiTextField& field) {
    return static_cast<std::size_t>(std::find(field.begin(), field.end(), 0) - field.begin());
}

// Ends the field's text at the first `stop` byte within it; bytes after the text stay as they are.
void CutTextAt(WiFiTextField& field, std::uint8_t stop) {
    const auto end = field.begin() + static_cast<std::ptrdiff_t>(TextLength(field));
    const auto found = std::find(field.begin(), end, stop);
    if (found != end) {
        *found = 0;
    }
}

} // namespace

WiFiSettingsBytes EncodeWiFiSettings(const WiFiSettingsRecord& record) {
    WiFiSettingsBytes bytes{};
    std::uint8_t* out = bytes.data();
    PutU32(out + kModeOffset, static_cast<std::uint32_t>(record.m_mode));
    std::copy(record.m_szStandaloneName.begin(), record.m_szStandaloneName.end(),
              out + kStandaloneNameOffset);
    std::copy(record.m_szStandalonePassword.begin(), record.m_szStandalonePassword.end(),
              out + kStandalonePasswordOffset);
    PutU32(out + kStandaloneSecurityOffset,
           static_cast<std::uint32_t>(record.m_standaloneSecurity));
    std::copy(record.m_szClientName.begin(), record.m_szClientName.end(), out + kClientNameOffset);
    std::copy(record.m_szClientPassword.begin(), record.m_szClientPassword.end(),
              out + kClientPasswordOffset);
    PutU32(out + kClientSecurityOffset, static_cast<std::uint32_t>(record.m_clientSecurity));
    PutU32(out + kClientAddressModeOffset, static_cast<std::uint32_t>(record.m_clientAddressMode));
    PutU32(out + kClientIpAddressOffset, record.m_clientIpAddress);
    std::copy(record.m_reserved.begin(), record.m_reserved.end(), out + kReservedOffset);
    return bytes;
}

WiFiSettingsRecord
DecodeWiFiSettings(std::span<const std::uint8_t, kWiFiSettingsRecordSize> bytes) {
    const std::uint8_t* in = bytes.data();
    const auto field = [in](std::size_t offset) {
        WiFiTextField text;
        std::copy(in + offset, in + offset + kWiFiTextFieldSize, text.begin());
        return text;
    };
    WiFiSettingsRecord record;
    record.m_mode = static_cast<std::int32_t>(GetU32(in + kModeOffset));
    record.m_szStandaloneName = field(kStandaloneNameOffset);
    record.m_szStandalonePassword = field(kStandalonePasswordOffset);
    record.m_standaloneSecurity = static_cast<std::int32_t>(GetU32(in + kStandaloneSecurityOffset));
    record.m_szClientName = field(kClientNameOffset);
    record.m_szClientPassword = field(kClientPasswordOffset);
    record.m_clientSecurity = static_cast<std::int32_t>(GetU32(in + kClientSecurityOffset));
    record.m_clientAddressMode = static_cast<std::int32_t>(GetU32(in + kClientAddressModeOffset));
    record.m_clientIpAddress = GetU32(in + kClientIpAddressOffset);
    std::copy(in + kReservedOffset, in + kReservedOffset + 4, record.m_reserved.begin());
    return record;
}

std::uint32_t WiFiSettingsCheck(const WiFiSettingsRecord& record) {
    return Djb2(EncodeWiFiSettings(record));
}

int ReadWiFiSettings(std::FILE* file, WiFiSettingsRecord& record) {
    if (file == nullptr) {
        return -1;
    }
    // Owning the handle from here on closes it exactly once, whichever way we leave.
    const FileHandle owned(file);
    WiFiSettingsBytes bytes{};
    if (std::fread(bytes.data(), 1, bytes.size(), owned.get()) != bytes.size()) {
        return -2;
    }
    std::array<std::uint8_t, 4> stored{};
    if (std::fread(stored.data(), 1, stored.size(), owned.get()) != stored.size()) {
        return -3;
    }
    record = DecodeWiFiSettings(bytes);
    if (GetU32(stored.data()) != Djb2(bytes)) {
        return -4;
    }
    return 0;
}

void ResetWiFiSettings(WiFiSettingsRecord& record, std::string_view serial) {
    // The serial number is printed as a C string into the name: it ends at its first zero byte,
    // and the cap keeps the name well inside its 64 bytes.
    serial = serial.substr(0, std::min(serial.find('\0'), kWiFiSerialMaxBytes));
    record = WiFiSettingsRecord{};
    const std::string_view prefix = kDefaultNamePrefix;
    auto out = std::copy(prefix.begin(), prefix.end(), record.m_szStandaloneName.begin());
    std::copy(serial.begin(), serial.end(), out);
}

void LoadWiFiSettings(WiFiSettingsRecord& record, std::string_view serial,
                      const fs::path& cardRoot) {
    std::FILE* file = OpenForReading(SettingsPath(cardRoot), true);
    if (file == nullptr || ReadWiFiSettings(file, record) != 0) {
        ResetWiFiSettings(record, serial);
    }
    // Names and passwords are single lines: a stored CR, then a stored LF, ends the text there.
    // Only the text is searched; bytes after its terminating zero are kept as read.
    for (WiFiTextField* field : {&record.m_szStandaloneName, &record.m_szStandalonePassword,
                                 &record.m_szClientName, &record.m_szClientPassword}) {
        CutTextAt(*field, '\r');
        CutTextAt(*field, '\n');
    }
}

bool WriteWiFiSettings(const WiFiSettingsRecord& record, const fs::path& cardRoot) {
    std::array<std::uint8_t, kWiFiSettingsFileSize> file{};
    const WiFiSettingsBytes bytes = EncodeWiFiSettings(record);
    std::copy(bytes.begin(), bytes.end(), file.begin());
    PutU32(file.data() + kWiFiSettingsRecordSize, Djb2(bytes));
    // Written whole beside the old file and renamed over it, so a failure never leaves a torn file;
    // a "wifi" folder that is a link is refused, a link at the file's name replaced as a name.
    return ReplaceCardFile(cardRoot, fs::path("wifi") / "wifisettings.dat",
                           std::as_bytes(std::span(file)));
}

std::optional<std::u16string> ReadMacText(const fs::path& cardRoot) {
    const FileHandle file(OpenForReading(cardRoot / "wifi" / "mac.txt", false));
    if (!file) {
        return std::nullopt;
    }
    // Room for 19 bytes and the terminating zero, so fgets stops after at most 19.
    char line[20] = {};
    if (std::fgets(line, sizeof line, file.get()) == nullptr) {
        return std::nullopt;
    }
    std::string_view text(line);
    // Text mode keeps a CR on systems that do not translate line ends.
    text = text.substr(0, text.find_first_of("\r\n"));
    if (text.empty()) {
        return std::nullopt;
    }
    return Latin1ToUtf16(text);
}

void StoreWiFiText(WiFiTextField& field, std::u16string_view text) {
    std::size_t length = 0;
    for (const char16_t c : text) {
        if (c > 0xFF || length == field.size()) {
            break;
        }
        field[length++] = static_cast<std::uint8_t>(c);
    }
    if (length < field.size()) {
        field[length] = 0;
    }
}

std::u16string WiFiFieldText(const WiFiTextField& field) {
    return Latin1ToUtf16(
        std::string_view(reinterpret_cast<const char*>(field.data()), TextLength(field)));
}

} // namespace korvane
