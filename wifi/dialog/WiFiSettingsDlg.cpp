/*
 * Implements the Wi-Fi settings dialog, along with the dotted-address parsing and formatting it
 * uses for the client address. DoModal runs OnInitDialog once, which loads the record from the
 * card into m_settings and shows the profile picked by its mode. Each click handler first reads
 * the radio buttons into the m_n indexes with UpdateData(true), then changes m_settings, then
 * calls RefreshControls. RefreshControls sets the enabled states and the indexes and pushes them
 * back into the buttons. Only OnOK writes the file, and only after the name, address and password
 * checks pass.
 */
#include "wifi/dialog/WiFiSettingsDlg.h"

#include "resources/MessageBox.h"
#include "text/ControlText.h"
#include "text/UiText.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QValidator>

#include <array>
#include <span>
#include <string>
#include <utility>

namespace korvane {

namespace {

// The settings file holds one byte per character: characters above U+00FF are refused as they
// are typed or pasted, instead of being lost on their way to the card.
class SingleByteValidator : public QValidator {
public:
    using QValidator::QValidator;
    // Any character above U+00FF makes the whole text Invalid, so QLineEdit refuses that keystroke
    // or paste. For example, "café" is accepted, since é is U+00E9, while "π" is refused.
    State validate(QString& input, int& /*pos*/) const override {
        for (const QChar c : input) {
            if (c.unicode() > 0xFF) {
                return Invalid;
            }
        }
        return Acceptable;
    }
};

// Each button's position in its array is the index UpdateData exchanges. The security order
// matches kWiFiSecurityOpen, Wpa and Wpa2, so OnOK can store m_nSecurity directly as the record
// value.
constexpr std::array<int, 2> kModeButtons{IDC_WIFI_STANDALONE, IDC_WIFI_CLIENT};
constexpr std::array<int, 3> kSecurityButtons{IDC_WIFI_OPEN, IDC_WIFI_WPA, IDC_WIFI_WPA2};
constexpr std::array<int, 2> kAddressButtons{IDC_WIFI_AUTOMATIC, IDC_WIFI_MANUAL};

bool IsBlank(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

bool IsDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

} // namespace

std::optional<std::uint32_t> ParseDottedAddress(std::u16string_view text) {
    std::uint32_t address = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != u'.') {
                return std::nullopt;
            }
            ++at;
        }
        while (at < text.size() && IsBlank(text[at])) {
            ++at;
        }
        bool negative = false;
        if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) {
            negative = text[at] == u'-';
            ++at;
        }
        if (at >= text.size() || !IsDigit(text[at])) {
            return std::nullopt;
        }
        // Each number is one byte: a larger one is refused rather than spilt into its neighbours.
        unsigned value = 0;
        // The check runs after every digit, so value never goes beyond 2559 and "256" is refused
        // at its last digit. Leading zeros are harmless: "0010" reads as 10.
        for (; at < text.size() && IsDigit(text[at]); ++at) {
            value = value * 10 + static_cast<unsigned>(text[at] - u'0');
            if (value > 255) {
                return std::nullopt;
            }
        }
        // "-0" is accepted as zero; any other negative number is refused.
        if (negative && value != 0) {
            return std::nullopt;
        }
        address = (address << 8) | value;
    }
    return address;
}

std::u16string FormatDottedAddress(std::uint32_t address) {
    std::u16string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!text.empty()) {
            text += u'.';
        }
        for (const char c : std::to_string((address >> shift) & 0xFF)) {
            text += static_cast<char16_t>(c);
        }
    }
    return text;
}

// The serial is cut to 20 bytes here, so every later reset uses that cut text. Nothing is loaded
// until OnInitDialog runs. Each validator is created with its edit as parent, so it lives as long
// as that edit.
CWiFiSettingsDlg::CWiFiSettingsDlg(std::string_view serial, QWidget* parent,
                                   std::filesystem::path cardRoot)
    : TemplateDialog(*FindDialogTemplate(kWiFiSettingsTemplate), parent),
      m_cardRoot(std::move(cardRoot)), m_szSerial(serial.substr(0, kWiFiSerialMaxBytes)) {
    for (int id : {IDC_WIFI_SSID, IDC_WIFI_PASSWORD}) {
        auto* edit = ControlAs<QLineEdit>(id);
        edit->setMaxLength(kWiFiEditMaxLength);
        edit->setValidator(new SingleByteValidator(edit));
    }
    // Passing this as the context object ties each connection to the dialog's lifetime.
    const auto onClick = [this](int id, auto handler) {
        connect(ControlAs<QAbstractButton>(id), &QAbstractButton::clicked, this, handler);
    };
    onClick(IDC_WIFI_STANDALONE, [this] { OnStandalone(); });
    onClick(IDC_WIFI_CLIENT, [this] { OnClient(); });
    onClick(IDC_WIFI_OPEN, [this] { OnSecurity(kWiFiSecurityOpen); });
    onClick(IDC_WIFI_WPA, [this] { OnSecurity(kWiFiSecurityWpa); });
    onClick(IDC_WIFI_WPA2, [this] { OnSecurity(kWiFiSecurityWpa2); });
    onClick(IDC_WIFI_AUTOMATIC, [this] { OnAddressMode(kWiFiAddressAutomatic); });
    onClick(IDC_WIFI_MANUAL, [this] { OnAddressMode(kWiFiAddressManual); });
    onClick(IDC_WIFI_SHOW_PASSWORD, [this] { OnShowPassword(); });
    onClick(IDC_WIFI_RESET, [this] { OnResetToDefaults(); });
    onClick(IDC_WIFI_SAVE, [this] { OnOK(); });
    // Cancel, Escape and the close box discard everything.
    onClick(IDC_WIFI_CANCEL, [this] { reject(); });
}

// The m_initialised flag keeps a second DoModal, or a caller that already ran OnInitDialog, from
// loading the file again over edits in m_settings.
int CWiFiSettingsDlg::DoModal() {
    if (!m_initialised) {
        OnInitDialog();
    }
    return exec();
}

// The first UpdateData(false) pushes the default indexes into the radio buttons before anything is
// loaded. When ReadMacText gives nothing, the MAC field keeps the template's text. The echo mode
// is captured last and is what the show-password box returns to when unchecked.
void CWiFiSettingsDlg::OnInitDialog() {
    m_initialised = true;
    UpdateData(false);
    setWindowTitle(FromText(UiText(kWiFiSettingsDialogCaption)));
    ApplyControlTexts(kWiFiSettingsDialogTexts, *this);
    LoadWiFiSettings(m_settings, m_szSerial, m_cardRoot);
    if (const auto mac = ReadMacText(m_cardRoot)) {
        ControlAs<QLineEdit>(IDC_WIFI_MAC)->setText(FromText(*mac));
    }
    RefreshControls(true);
    m_passwordMask = ControlAs<QLineEdit>(IDC_WIFI_PASSWORD)->echoMode();
}

void CWiFiSettingsDlg::UpdateData(bool save) {
    // When saving, the index becomes the position of the first checked button, or -1 when none is
    // checked. When loading, each button is checked only if its position equals the index, and its
    // focus policy is set to match.
    const auto exchange = [this, save](std::span<const int> ids, int& index) {
        if (save) {
            index = -1;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (ControlAs<QRadioButton>(ids[i])->isChecked()) {
                    index = static_cast<int>(i);
                    break;
                }
            }
            return;
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto* radio = ControlAs<QRadioButton>(ids[i]);
            const bool checked = static_cast<int>(i) == index;
            // The Tab key enters a group at its checked button (at its first when none is).
            const bool tabStop = checked || (index < 0 && i == 0);
            radio->setFocusPolicy(tabStop ? Qt::StrongFocus : Qt::ClickFocus);
            if (radio->isChecked() == checked) {
                continue;
            }
            // The group keeps one button checked; an index that names none clears them all.
            QButtonGroup* group = radio->group();
            // An exclusive QButtonGroup ignores setChecked(false) on its checked button, so
            // exclusivity is lifted around the uncheck and restored after it.
            const bool exclusive = group != nullptr && group->exclusive();
            if (exclusive && !checked) {
                group->setExclusive(false);
            }
            radio->setChecked(checked);
            if (exclusive && !checked) {
                group->setExclusive(true);
            }
        }
    };
    exchange(kModeButtons, m_nMode);
    exchange(kSecurityButtons, m_nSecurity);
    exchange(kAddressButtons, m_nAddressMode);
}

void CWiFiSettingsDlg::SetEnabled(int id, bool enabled) {
    Control(id)->setEnabled(enabled);
}

QString CWiFiSettingsDlg::EditText(int id) const {
    return ControlAs<QLineEdit>(id)->text();
}

// Value 3 shows as WPA2. Values outside 0 to 3 return early and leave m_nSecurity and the password
// controls as they were.
void CWiFiSettingsDlg::ApplySecurity(std::int32_t security) {
    switch (security) {
    case kWiFiSecurityOpen:
        m_nSecurity = 0;
        break;
    case kWiFiSecurityWpa:
        m_nSecurity = 1;
        break;
    case kWiFiSecurityWpa2:
    case kWiFiSecurityWpa2Legacy:
        m_nSecurity = 2;
        break;
    default:
        return;
    }
    const bool protectedNetwork = security != kWiFiSecurityOpen;
    SetEnabled(IDC_WIFI_PASSWORD, protectedNetwork);
    SetEnabled(IDC_WIFI_SHOW_PASSWORD, protectedNetwork);
}

// In Manual mode the address edit is refilled from the record on every refresh, including after a
// security or address click. An address that was typed but not yet saved is therefore replaced.
// Values other than 0 and 1 change nothing.
void CWiFiSettingsDlg::ApplyAddressMode(std::int32_t addressMode) {
    if (addressMode == kWiFiAddressAutomatic) {
        m_nAddressMode = 0;
        SetEnabled(IDC_WIFI_ADDRESS, false);
    } else if (addressMode == kWiFiAddressManual) {
        m_nAddressMode = 1;
        SetEnabled(IDC_WIFI_ADDRESS, true);
        ControlAs<QLineEdit>(IDC_WIFI_ADDRESS)
            ->setText(FromText(FormatDottedAddress(m_settings.m_clientIpAddress)));
    }
}

// In Client mode the address controls are enabled first, then ApplyAddressMode disables the
// address edit again when the mode is Automatic. The closing UpdateData(false) makes the radio
// buttons follow the indexes set above.
void CWiFiSettingsDlg::RefreshControls(bool setTexts) {
    const WiFiTextField* name = nullptr;
    const WiFiTextField* password = nullptr;
    if (m_settings.m_mode == kWiFiModeStandalone) {
        m_nMode = 0;
        for (int id : {IDC_WIFI_ADDRESS, IDC_WIFI_AUTOMATIC, IDC_WIFI_MANUAL}) {
            SetEnabled(id, false);
        }
        ApplySecurity(m_settings.m_standaloneSecurity);
        name = &m_settings.m_szStandaloneName;
        password = &m_settings.m_szStandalonePassword;
    } else if (m_settings.m_mode == kWiFiModeClient) {
        m_nMode = 1;
        for (int id : {IDC_WIFI_ADDRESS, IDC_WIFI_AUTOMATIC, IDC_WIFI_MANUAL}) {
            SetEnabled(id, true);
        }
        ApplySecurity(m_settings.m_clientSecurity);
        name = &m_settings.m_szClientName;
        password = &m_settings.m_szClientPassword;
        ApplyAddressMode(m_settings.m_clientAddressMode);
    }
    // Any other mode: the controls keep their states and show no texts of their own.
    if (setTexts && name != nullptr) {
        ControlAs<QLineEdit>(IDC_WIFI_SSID)->setText(FromText(WiFiFieldText(*name)));
        ControlAs<QLineEdit>(IDC_WIFI_PASSWORD)->setText(FromText(WiFiFieldText(*password)));
    }
    UpdateData(false);
}

// On failure, `address` keeps its previous value.
bool CWiFiSettingsDlg::ParseIpAddress(std::uint32_t& address) const {
    const std::optional<std::uint32_t> parsed =
        ParseDottedAddress(EditText(IDC_WIFI_ADDRESS).toStdU16String());
    if (!parsed) {
        return false;
    }
    address = *parsed;
    return true;
}

// What was typed for the profile being left: a name only when there is one, the password
// (even empty) only when the profile is protected.
void CWiFiSettingsDlg::KeepEdits(WiFiTextField& name, WiFiTextField& password,
                                 std::int32_t security) {
    // An empty name leaves the stored name as it was. For an Open profile, the stored password is
    // not replaced.
    const QString nameText = EditText(IDC_WIFI_SSID);
    if (!nameText.isEmpty()) {
        StoreWiFiText(name, nameText.toStdU16String());
    }
    if (security != kWiFiSecurityOpen) {
        StoreWiFiText(password, EditText(IDC_WIFI_PASSWORD).toStdU16String());
    }
}

// Edits are kept only when leaving Client. Clicking Standalone while already in Standalone reloads
// both edits from the record, which drops any unsaved typing.
void CWiFiSettingsDlg::OnStandalone() {
    UpdateData(true);
    if (m_settings.m_mode == kWiFiModeClient) {
        KeepEdits(m_settings.m_szClientName, m_settings.m_szClientPassword,
                  m_settings.m_clientSecurity);
    }
    m_settings.m_mode = kWiFiModeStandalone;
    RefreshControls(true);
}

// Mirrors OnStandalone: the Standalone edits are kept only when leaving Standalone, and both edits
// are always reloaded from the record.
void CWiFiSettingsDlg::OnClient() {
    UpdateData(true);
    if (m_settings.m_mode == kWiFiModeStandalone) {
        KeepEdits(m_settings.m_szStandaloneName, m_settings.m_szStandalonePassword,
                  m_settings.m_standaloneSecurity);
    }
    m_settings.m_mode = kWiFiModeClient;
    RefreshControls(true);
}

// The value goes into the profile of the current mode; any other mode stores nothing.
// RefreshControls(false) keeps the typed name and password.
void CWiFiSettingsDlg::OnSecurity(std::int32_t security) {
    UpdateData(true);
    if (m_settings.m_mode == kWiFiModeStandalone) {
        m_settings.m_standaloneSecurity = security;
    } else if (m_settings.m_mode == kWiFiModeClient) {
        m_settings.m_clientSecurity = security;
    }
    RefreshControls(false);
}

// Writes the Client profile's address mode even while the mode is Standalone. It is only reachable
// through the buttons, which are enabled only in Client.
void CWiFiSettingsDlg::OnAddressMode(std::int32_t addressMode) {
    UpdateData(true);
    m_settings.m_clientAddressMode = addressMode;
    RefreshControls(false);
}

// The read-back and write-out of the radio indexes around the echo change also reapplies the radio
// focus policies.
void CWiFiSettingsDlg::OnShowPassword() {
    UpdateData(true);
    auto* password = ControlAs<QLineEdit>(IDC_WIFI_PASSWORD);
    password->setEchoMode(ControlAs<QCheckBox>(IDC_WIFI_SHOW_PASSWORD)->isChecked()
                              ? QLineEdit::Normal
                              : m_passwordMask);
    UpdateData(false);
    repaint();
}

// Changes only m_settings. The file stays as it was until Save, so Cancel leaves the old settings
// on the card.
void CWiFiSettingsDlg::OnResetToDefaults() {
    UpdateData(true);
    ResetWiFiSettings(m_settings, m_szSerial);
    RefreshControls(true);
}

void CWiFiSettingsDlg::Tell(const char16_t* message) {
    (void)ShowMessageBox(this, message, MessageIcon::None);
}

// A failed check shows its message and returns with the dialog still open. Fields already stored
// into m_settings stay changed in memory, and the file is not touched. In Automatic mode the
// address is written as zero.
void CWiFiSettingsDlg::OnOK() {
    UpdateData(true);
    const QString name = EditText(IDC_WIFI_SSID);
    if (name.isEmpty()) {
        Tell(kWiFiNameEmptyMessage);
        return;
    }
    WiFiTextField* passwordTarget = nullptr;
    if (m_settings.m_mode == kWiFiModeStandalone) {
        StoreWiFiText(m_settings.m_szStandaloneName, name.toStdU16String());
        m_settings.m_standaloneSecurity = m_nSecurity;
        passwordTarget = &m_settings.m_szStandalonePassword;
    } else {
        // Any mode other than Standalone is saved as Client, its value kept as it was.
        StoreWiFiText(m_settings.m_szClientName, name.toStdU16String());
        if (m_settings.m_clientAddressMode == kWiFiAddressManual) {
            if (!ParseIpAddress(m_settings.m_clientIpAddress)) {
                Tell(kWiFiInvalidAddressMessage);
                return;
            }
        } else {
            m_settings.m_clientIpAddress = 0;
        }
        m_settings.m_clientSecurity = m_nSecurity;
        m_settings.m_clientAddressMode = m_nAddressMode;
        passwordTarget = &m_settings.m_szClientPassword;
    }
    // The password is required for WPA and WPA2. For Open, the profile's stored password bytes are
    // written back unchanged.
    if (m_nSecurity != kWiFiSecurityOpen) {
        const QString password = EditText(IDC_WIFI_PASSWORD);
        if (password.isEmpty()) {
            Tell(kWiFiPasswordEmptyMessage);
            return;
        }
        StoreWiFiText(*passwordTarget, password.toStdU16String());
    }
    // If writing fails, the dialog stays open with its edits, so Save can be tried again.
    if (!WriteWiFiSettings(m_settings, m_cardRoot)) {
        Tell(kWiFiSaveFailedMessage);
        return;
    }
    UpdateData(true);
    accept();
}

} // namespace korvane
