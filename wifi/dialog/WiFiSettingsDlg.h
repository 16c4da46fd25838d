#pragma once

// The Wi-Fi settings dialog (template 130): edits the device's settings file on the card. The
// controls show the profile chosen by the mode radio buttons; the record is written back only by
// Save, once every check has passed.

#include "resources/TemplateDialog.h"
#include "wifi/WiFiSettings.h"

#include <QLineEdit>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Control ids of the dialog.
enum WiFiSettingsControl : int {
    IDC_WIFI_SAVE = 1,
    IDC_WIFI_CANCEL = 2,
    IDC_WIFI_PASSWORD = 1003,
    IDC_WIFI_RESET = 1007,
    IDC_WIFI_STANDALONE = 1010,
    IDC_WIFI_CLIENT = 1011,
    IDC_WIFI_OPEN = 1012,
    IDC_WIFI_WPA = 1013,
    IDC_WIFI_WPA2 = 1014,
    IDC_WIFI_SSID = 1015,
    IDC_WIFI_AUTOMATIC = 1017,
    IDC_WIFI_MANUAL = 1018,
    IDC_WIFI_ADDRESS = 1019,
    IDC_WIFI_SHOW_PASSWORD = 1021,
    IDC_WIFI_MAC = 1023,
};

// The four messages of Save, in English whatever the interface language.
inline constexpr const char16_t* kWiFiNameEmptyMessage = u"Error: Network name is empty";
inline constexpr const char16_t* kWiFiInvalidAddressMessage = u"Invalid IP address";
inline constexpr const char16_t* kWiFiPasswordEmptyMessage = u"Error: password is empty";
inline constexpr const char16_t* kWiFiSaveFailedMessage = u"Error saving settings";

// Longest text a name or password field takes: the record's field size.
inline constexpr int kWiFiEditMaxLength = static_cast<int>(kWiFiTextFieldSize);

// An address in dotted form: four decimal numbers of 0 to 255 separated by dots, each number
// optionally preceded by blanks and a sign; text after the fourth number is ignored. The first
// number becomes the most significant byte. Nothing for any other text.
std::optional<std::uint32_t> ParseDottedAddress(std::u16string_view text);

// "%d.%d.%d.%d" of the four bytes, most significant first.
std::u16string FormatDottedAddress(std::uint32_t address);

class CWiFiSettingsDlg : public TemplateDialog {
public:
    // `serial` is the device's serial number as single-byte text; only its first 20 bytes are
    // kept. The files are looked up below `cardRoot` (empty: the current directory, the card).
    explicit CWiFiSettingsDlg(std::string_view serial, QWidget* parent = nullptr,
                              std::filesystem::path cardRoot = {});

    // Initialises the dialog, then runs it until it closes; returns the dialog's result.
    int DoModal();
    // Everything the dialog does while it opens, in its order.
    void OnInitDialog();

    // Brings the controls in line with the record; with `setTexts` also the name and password.
    void RefreshControls(bool setTexts);
    // The address of 1019, or failure.
    bool ParseIpAddress(std::uint32_t& address) const;

    // Click handlers.
    void OnStandalone();
    void OnClient();
    void OnSecurity(std::int32_t security);
    void OnAddressMode(std::int32_t addressMode);
    void OnShowPassword();
    void OnResetToDefaults();
    void OnOK();

    // Moves the radio indexes into the buttons (false) or the buttons into the indexes (true).
    void UpdateData(bool saveAndValidate);

    const WiFiSettingsRecord& Settings() const { return m_settings; }
    const std::string& Serial() const { return m_szSerial; }

    // Radio indexes: mode (0 Standalone, 1 Client), security (0 Open, 1 WPA, 2 WPA2) and
    // address (0 Automatic, 1 Manual); -1 when no button of the group is checked.
    int m_nMode = 0;
    int m_nSecurity = 0;
    int m_nAddressMode = 0;

private:
    void ApplySecurity(std::int32_t security);
    void ApplyAddressMode(std::int32_t addressMode);
    void KeepEdits(WiFiTextField& name, WiFiTextField& password, std::int32_t security);
    void SetEnabled(int id, bool enabled);
    QString EditText(int id) const;
    void Tell(const char16_t* message);

    std::filesystem::path m_cardRoot;
    WiFiSettingsRecord m_settings;
    std::string m_szSerial;
    QLineEdit::EchoMode m_passwordMask = QLineEdit::Password;
    bool m_initialised = false;
};

} // namespace korvane
