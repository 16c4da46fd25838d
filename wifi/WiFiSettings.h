#pragma once

// The device's Wi-Fi configuration on the card: "wifi/wifisettings.dat" (a 280-byte record and its
// djb2 check value) and "wifi/mac.txt" (the device's MAC address, read for display only). Paths are
// taken relative to a card root; an empty root means the current directory, which is the card.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::size_t kWiFiTextFieldSize = 64;
inline constexpr std::size_t kWiFiSettingsRecordSize = 280;
// The record followed by its check value; anything after this is ignored and never written.
inline constexpr std::size_t kWiFiSettingsFileSize = kWiFiSettingsRecordSize + 4;
// Longest serial number that goes into the default network name.
inline constexpr std::size_t kWiFiSerialMaxBytes = 20;

inline constexpr std::int32_t kWiFiModeStandalone = 0;
inline constexpr std::int32_t kWiFiModeClient = 1;
inline constexpr std::int32_t kWiFiSecurityOpen = 0;
inline constexpr std::int32_t kWiFiSecurityWpa = 1;
inline constexpr std::int32_t kWiFiSecurityWpa2 = 2;
// Accepted on reading and shown as WPA2; this program never writes it.
inline constexpr std::int32_t kWiFiSecurityWpa2Legacy = 3;
inline constexpr std::int32_t kWiFiAddressAutomatic = 0;
inline constexpr std::int32_t kWiFiAddressManual = 1;

// Single-byte text: ends at its first zero byte, or after 64 bytes when there is none.
using WiFiTextField = std::array<std::uint8_t, kWiFiTextFieldSize>;
using WiFiSettingsBytes = std::array<std::uint8_t, kWiFiSettingsRecordSize>;

// Two independent profiles; the mode says which one the device uses. Numbers are kept as read,
// even out of range, so that saving writes back what the editor did not touch.
struct WiFiSettingsRecord {
    std::int32_t m_mode = kWiFiModeStandalone;
    WiFiTextField m_szStandaloneName{};
    WiFiTextField m_szStandalonePassword{};
    std::int32_t m_standaloneSecurity = kWiFiSecurityOpen;
    WiFiTextField m_szClientName{};
    WiFiTextField m_szClientPassword{};
    std::int32_t m_clientSecurity = kWiFiSecurityOpen;
    std::int32_t m_clientAddressMode = kWiFiAddressAutomatic;
    // Dotted form's first number in the most significant byte.
    std::uint32_t m_clientIpAddress = 0;
    std::array<std::uint8_t, 4> m_reserved{};

    bool operator==(const WiFiSettingsRecord&) const = default;
};

// The record's 280 on-disk bytes, numbers little-endian.
WiFiSettingsBytes EncodeWiFiSettings(const WiFiSettingsRecord& record);

// The record held by 280 on-disk bytes; every byte pattern is a record.
WiFiSettingsRecord DecodeWiFiSettings(std::span<const std::uint8_t, kWiFiSettingsRecordSize> bytes);

// djb2 (start 5381, value * 33 + byte, modulo 2^32) over the record's 280 on-disk bytes.
std::uint32_t WiFiSettingsCheck(const WiFiSettingsRecord& record);

// Reads record and check value from `file`, opened for binary reading, and closes it. Returns 0,
// -1 when `file` is null, -2 on a short record, -3 on a short check value, -4 when the check value
// does not match; on any non-zero result `record` holds no usable settings.
int ReadWiFiSettings(std::FILE* file, WiFiSettingsRecord& record);

// Sets the defaults: all zero, Standalone, Open, network name "ORVIK-X-" followed by `serial`
// (single-byte text; cut at its first zero byte and at 20 bytes). Cannot fail.
void ResetWiFiSettings(WiFiSettingsRecord& record, std::string_view serial);

// Loads the settings file, falling back silently to the defaults when it is missing, short or
// damaged, then ends each name and password at its first CR and then its first LF. Cannot fail.
void LoadWiFiSettings(WiFiSettingsRecord& record, std::string_view serial,
                      const std::filesystem::path& cardRoot = {});

// Replaces the settings file as a whole. Returns false when the "wifi" folder is missing (it is
// never created) or any step fails; the previous file is then left as it was.
bool WriteWiFiSettings(const WiFiSettingsRecord& record,
                       const std::filesystem::path& cardRoot = {});

// The first line of "wifi/mac.txt", at most 19 bytes, widened byte by byte and without its line
// end. Nothing when the file is missing, unreadable or its first line is empty.
std::optional<std::u16string> ReadMacText(const std::filesystem::path& cardRoot = {});

// Stores the editor's text into a field: one byte per character, stopping before the first
// character above 255, at most 64 bytes, then a zero when there is room. Bytes after that zero
// keep what the field held.
void StoreWiFiText(WiFiTextField& field, std::u16string_view text);

// The field's text up to its first zero byte (at most 64 bytes), each byte widened.
std::u16string WiFiFieldText(const WiFiTextField& field);

} // namespace korvane
