/*
 * Drives the Wi-Fi settings dialog through its Qt widgets against a temporary card folder. Each
 * test writes a settings file, which is an encoded record followed by a 4-byte check. It then
 * opens the dialog, clicks or types into controls found by numeric id, and compares three things
 * with expected records: the dialog's in-memory record, the widget states and the bytes on the
 * card. Answering closes the modal message boxes from a timer, so Save runs unattended, and it
 * reports what each box said. One plain test checks the dotted-address parser and formatter on
 * their own.
 */
#include "wifi/dialog/WiFiSettingsDlg.h"

#include "text/UiText.h"

#include "tests/support/TempDir.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The serial given to every opened dialog; with no settings file, the default network name is
// built from it.
constexpr const char* kSerial = "123456789";

// The field starts zero-filled, so every byte after the text stays 0; callers pass text no longer
// than the field.
WiFiTextField Field(std::string_view text) {
    WiFiTextField field{};
    std::copy(text.begin(), text.end(), field.begin());
    return field;
}

// Standalone with WPA, and a Client profile on Manual with its own name, password and address.
WiFiSettingsRecord TwoProfiles() {
    WiFiSettingsRecord record;
    record.m_mode = kWiFiModeStandalone;
    record.m_szStandaloneName = Field("Device");
    record.m_szStandalonePassword = Field("devpass");
    record.m_standaloneSecurity = kWiFiSecurityWpa;
    record.m_szClientName = Field("Office");
    record.m_szClientPassword = Field("offpass");
    record.m_clientSecurity = kWiFiSecurityWpa2;
    record.m_clientAddressMode = kWiFiAddressManual;
    record.m_clientIpAddress = 0x0A000001; // 10.0.0.1
    // Nonzero reserved bytes let the save tests show that fields the dialog never displays still
    // round-trip unchanged.
    record.m_reserved = {1, 2, 3, 4};
    return record;
}

// What Answering captured from one message box before clicking its OK button.
struct Shown {
    QString text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
};

// A card with a "wifi" folder; the dialog works on it as on the card's root.
class WiFiSettingsDlgTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The text comparisons below expect the English table, so the language is fixed for every
        // test.
        ChooseUiLanguage(1033);
        // Saving writes into this folder; the "no wifi folder" case removes it to make a save
        // fail.
        fs::create_directory(card.Path() / "wifi");
    }
    // The chosen language is process-wide state, so it is restored to keep later tests independent
    // of this one.
    void TearDown() override { ChooseUiLanguage(1033); }

    void WriteSettings(const WiFiSettingsRecord& record) const {
        // The file is the encoded record followed by its check, with the check's lowest byte
        // first: a check of 0x11223344 appends 44 33 22 11.
        const WiFiSettingsBytes bytes = EncodeWiFiSettings(record);
        std::string file(bytes.begin(), bytes.end());
        const std::uint32_t check = WiFiSettingsCheck(record);
        for (int i = 0; i < 4; ++i) {
            file += static_cast<char>(check >> (8 * i));
        }
        card.Write("wifi/wifisettings.dat", file);
    }
    std::string SettingsFile() const { return card.Read("wifi/wifisettings.dat"); }
    // The record of the file on the card, which must be whole.
    WiFiSettingsRecord Saved() const {
        const std::string file = SettingsFile();
        // Only a file of exactly kWiFiSettingsFileSize counts as whole; a size mismatch fails the
        // test but decoding still goes on.
        EXPECT_EQ(file.size(), kWiFiSettingsFileSize);
        WiFiSettingsBytes bytes{};
        // At most bytes.size() bytes are copied, so a longer file cannot overrun the buffer, and a
        // shorter one leaves its tail zero.
        std::copy_n(file.begin(), std::min(file.size(), bytes.size()), bytes.begin());
        return DecodeWiFiSettings(bytes);
    }

    std::unique_ptr<CWiFiSettingsDlg> Open() {
        // The dialog reads the settings and MAC files from the card path given here.
        auto dialog = std::make_unique<CWiFiSettingsDlg>(kSerial, nullptr, card.Path());
        // Nothing here runs exec(), so the init step is called by hand before show; tests then
        // drive the widgets directly.
        dialog->OnInitDialog();
        dialog->show();
        return dialog;
    }

    // Runs `action` while answering every message box it shows with OK; returns what they said.
    static std::vector<Shown> Answering(const std::function<void()>& action) {
        std::vector<Shown> shown;
        // The message box runs its own nested event loop, which keeps firing this timer, so the
        // box can be found and answered while action() is still blocked inside it.
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&shown] {
            // On ticks with no message box open, nothing is recorded.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown.push_back({box->text(), box->icon(), box->standardButtons()});
                box->button(QMessageBox::Ok)->click();
            }
        });
        // Polling every 10 ms; the timer stops when it goes out of scope on return.
        timer.start(10);
        action();
        return shown;
    }

    // The temporary folder standing in for the card; every case of a test shares it.
    test::TempDir card;
};

QLineEdit* Edit(const CWiFiSettingsDlg& dialog, int id) {
    return dialog.ControlAs<QLineEdit>(id);
}

void Click(const CWiFiSettingsDlg& dialog, int id) {
    // click() emits the same toggled and clicked signals as a user click, so the dialog's handlers
    // run.
    dialog.ControlAs<QAbstractButton>(id)->click();
}

void Type(const CWiFiSettingsDlg& dialog, int id, const QString& text) {
    QLineEdit* edit = Edit(dialog, id);
    // Clearing first and then sending key clicks makes the text pass through the edit's input
    // limits, as a user's typing would.
    edit->clear();
    QTest::keyClicks(edit, text);
}

// Types each character as a key press carrying it, as a keyboard layout or input method would.
void TypeCharacters(QWidget* widget, const QString& text) {
    for (const QChar c : text) {
        // With Key_unknown, only the event's text carries the character, so any filtering has to
        // go by that text.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
    }
}

bool Checked(const CWiFiSettingsDlg& dialog, int id) {
    return dialog.ControlAs<QAbstractButton>(id)->isChecked();
}

TEST_F(WiFiSettingsDlgTest, OpensWithTheTextsTheSettingsAndTheMacAddress) {
    WriteSettings(TwoProfiles());
    // Only the first line of mac.txt is expected in the MAC field, without its CR LF.
    card.Write("wifi/mac.txt", "00:11:22:33:44:55\r\nsecond line\r\n");
    const auto dialog = Open();
    EXPECT_EQ(dialog->windowTitle(), "WiFi settings");
    EXPECT_EQ(dialog->ControlAs<QPushButton>(1)->text(), "Save");
    EXPECT_EQ(dialog->ControlAs<QPushButton>(1007)->text(), "Reset to defaults");
    EXPECT_EQ(dialog->ControlAs<QRadioButton>(1017)->text(), "Automatic (DHCP)");
    EXPECT_TRUE(dialog->ControlAs<QPushButton>(1)->isDefault());

    // 1010 is the Standalone mode radio and 1013 the WPA security radio, matching the stored
    // Standalone profile.
    EXPECT_TRUE(Checked(*dialog, 1010));
    EXPECT_TRUE(Checked(*dialog, 1013));
    EXPECT_EQ(Edit(*dialog, 1015)->text(), "Device");
    EXPECT_EQ(Edit(*dialog, 1003)->text(), "devpass");
    EXPECT_EQ(Edit(*dialog, 1003)->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(Checked(*dialog, 1021));
    EXPECT_EQ(Edit(*dialog, 1023)->text(), "00:11:22:33:44:55");
    EXPECT_TRUE(Edit(*dialog, 1023)->isReadOnly());
    // The in-memory record equals the file's, reserved bytes included, before any edit.
    EXPECT_EQ(dialog->Settings(), TwoProfiles());
}

TEST_F(WiFiSettingsDlgTest, WithoutFilesTheDefaultsShowAndTheMacStaysEmpty) {
    const auto dialog = Open();
    // The default name comes from kSerial.
    EXPECT_EQ(Edit(*dialog, 1015)->text(), "ORVIK-X-123456789");
    EXPECT_EQ(Edit(*dialog, 1003)->text(), "");
    EXPECT_TRUE(Checked(*dialog, 1010));
    // Defaults are Standalone, Open security (1012) and Automatic addressing (1017).
    EXPECT_TRUE(Checked(*dialog, 1012));
    EXPECT_TRUE(Checked(*dialog, 1017));
    EXPECT_EQ(Edit(*dialog, 1023)->text(), "");
    // The serial number reaches the defaults as at most 20 bytes.
    CWiFiSettingsDlg longSerial("1234567890123456789012345", nullptr, card.Path());
    EXPECT_EQ(longSerial.Serial(), "12345678901234567890");
}

TEST_F(WiFiSettingsDlgTest, TheEnableTableFollowsProfileSecurityAndAddressMode) {
    struct Case {
        std::int32_t mode, security, addressMode;
        bool addressRadios, address, password; // 1017/1018, 1019, 1003/1021
        int securityButton;
    };
    // The rules these rows encode: the address radios are enabled only in Client mode, the address
    // edit only in Client mode with Manual addressing, and the password edit and its Show toggle
    // only under WPA or WPA2.
    const Case cases[] = {
        {kWiFiModeStandalone, kWiFiSecurityOpen, kWiFiAddressManual, false, false, false, 1012},
        {kWiFiModeStandalone, kWiFiSecurityWpa, kWiFiAddressManual, false, false, true, 1013},
        {kWiFiModeStandalone, kWiFiSecurityWpa2, kWiFiAddressAutomatic, false, false, true, 1014},
        {kWiFiModeClient, kWiFiSecurityOpen, kWiFiAddressAutomatic, true, false, false, 1012},
        {kWiFiModeClient, kWiFiSecurityOpen, kWiFiAddressManual, true, true, false, 1012},
        {kWiFiModeClient, kWiFiSecurityWpa, kWiFiAddressAutomatic, true, false, true, 1013},
        {kWiFiModeClient, kWiFiSecurityWpa2, kWiFiAddressManual, true, true, true, 1014},
        // The value 3 of older files is WPA2.
        {kWiFiModeClient, kWiFiSecurityWpa2Legacy, kWiFiAddressManual, true, true, true, 1014},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.security << " " << c.addressMode);
        WiFiSettingsRecord record = TwoProfiles();
        record.m_mode = c.mode;
        // Both profiles get the same security, so the row applies whichever profile is shown.
        record.m_standaloneSecurity = record.m_clientSecurity = c.security;
        record.m_clientAddressMode = c.addressMode;
        WriteSettings(record);
        const auto dialog = Open();
        for (int id : {1017, 1018}) {
            EXPECT_EQ(dialog->Control(id)->isEnabled(), c.addressRadios) << id;
        }
        EXPECT_EQ(dialog->Control(1019)->isEnabled(), c.address);
        for (int id : {1003, 1021}) {
            EXPECT_EQ(dialog->Control(id)->isEnabled(), c.password) << id;
        }
        // These controls stay enabled in every row.
        for (int id : {1010, 1011, 1012, 1013, 1014, 1015, 1007, 1, 2, 1023}) {
            EXPECT_TRUE(dialog->Control(id)->isEnabled()) << id;
        }
        EXPECT_TRUE(Checked(*dialog, c.securityButton));
        EXPECT_TRUE(Checked(*dialog, c.mode == kWiFiModeClient ? 1011 : 1010));
    }
}

TEST_F(WiFiSettingsDlgTest, SwitchingModesKeepsTheEditsOfBothProfiles) {
    WriteSettings(TwoProfiles());
    const auto dialog = Open();
    Type(*dialog, 1015, "Device2");
    Type(*dialog, 1003, "devpass2");
    // Switching to Client (1011) stores the typed Standalone values and loads the Client profile's
    // values.
    Click(*dialog, 1011);
    EXPECT_EQ(Edit(*dialog, 1015)->text(), "Office");
    EXPECT_EQ(Edit(*dialog, 1003)->text(), "offpass");
    EXPECT_EQ(Edit(*dialog, 1019)->text(), "10.0.0.1");
    Type(*dialog, 1015, "Office2");
    Type(*dialog, 1003, "offpass2");
    Click(*dialog, 1010);
    EXPECT_EQ(Edit(*dialog, 1015)->text(), "Device2");
    EXPECT_EQ(Edit(*dialog, 1003)->text(), "devpass2");
    Click(*dialog, 1011);
    EXPECT_EQ(Edit(*dialog, 1015)->text(), "Office2");
    EXPECT_EQ(Edit(*dialog, 1003)->text(), "offpass2");

    // An emptied name keeps the stored one; an emptied password replaces it.
    Edit(*dialog, 1015)->clear();
    Edit(*dialog, 1003)->clear();
    Click(*dialog, 1010);
    EXPECT_EQ(WiFiFieldText(dialog->Settings().m_szClientName), u"Office2");
    EXPECT_EQ(WiFiFieldText(dialog->Settings().m_szClientPassword), u"");

    // An Open profile keeps its stored password whatever the field held.
    Click(*dialog, 1012);
    Edit(*dialog, 1003)->setText("typed while disabled");
    Click(*dialog, 1011);
    // The stored password survives because an Open profile never takes the field's text.
    EXPECT_EQ(WiFiFieldText(dialog->Settings().m_szStandalonePassword), u"devpass2");
    EXPECT_EQ(dialog->Settings().m_standaloneSecurity, kWiFiSecurityOpen);
    // Nothing reached the card.
    EXPECT_EQ(Saved(), TwoProfiles());
}

TEST_F(WiFiSettingsDlgTest, ClickingTheSelectedModeAgainReloadsTheProfile) {
    WriteSettings(TwoProfiles());
    const auto dialog = Open();
    Type(*dialog, 1015, "typed");
    Type(*dialog, 1003, "typed too");
    // Clicking the already-checked mode discards the typed text and shows the stored profile
    // again.
    Click(*dialog, 1010);
    EXPECT_EQ(Edit(*dialog, 1015)->text(), "Device");
    EXPECT_EQ(Edit(*dialog, 1003)->text(), "devpass");
    EXPECT_TRUE(Checked(*dialog, 1010));
}

TEST_F(WiFiSettingsDlgTest, SecurityAndAddressClicksRewriteTheStoredAddress) {
    WiFiSettingsRecord record = TwoProfiles();
    record.m_mode = kWiFiModeClient;
    WriteSettings(record);
    const auto dialog = Open();
    for (int id : {1012, 1013, 1014, 1018}) {
        SCOPED_TRACE(id);
        Type(*dialog, 1019, "1.2.3.4");
        Click(*dialog, id);
        EXPECT_EQ(Edit(*dialog, 1019)->text(), "10.0.0.1");
    }
    // Automatic leaves the text alone but disables it.
    Type(*dialog, 1019, "1.2.3.4");
    Click(*dialog, 1017);
    EXPECT_FALSE(dialog->Control(1019)->isEnabled());
    EXPECT_EQ(Edit(*dialog, 1019)->text(), "1.2.3.4");

    // Manual for the first time, with no address stored.
    const auto fresh = [&] {
        fs::remove(card.Path() / "wifi" / "wifisettings.dat");
        return Open();
    }();
    Click(*fresh, 1011);
    // Default Client addressing is Automatic, so the address edit starts disabled.
    EXPECT_FALSE(fresh->Control(1019)->isEnabled());
    Click(*fresh, 1018);
    EXPECT_TRUE(fresh->Control(1019)->isEnabled());
    // Manual shows the stored address 0 as 0.0.0.0.
    EXPECT_EQ(Edit(*fresh, 1019)->text(), "0.0.0.0");
}

TEST_F(WiFiSettingsDlgTest, SaveStoresTheShownProfile) {
    struct Case {
        const char* name;
        std::function<void(WiFiSettingsRecord&)> stored;
        std::function<void(CWiFiSettingsDlg&)> edit;
        std::function<void(WiFiSettingsRecord&)> expected; // changes to the stored record
    };
    const Case cases[] = {
        {"client, manual address", [](WiFiSettingsRecord& r) { r.m_mode = kWiFiModeClient; },
         [](CWiFiSettingsDlg& d) {
             Type(d, 1019, "192.168.1.10");
             Type(d, 1015, "Lab");
             Type(d, 1003, "labpass");
         },
         [](WiFiSettingsRecord& r) {
             r.m_mode = kWiFiModeClient;
             r.m_clientIpAddress = 0xC0A8010A;
             StoreWiFiText(r.m_szClientName, u"Lab");
             StoreWiFiText(r.m_szClientPassword, u"labpass");
         }},
        {"client, automatic stores the address 0",
         [](WiFiSettingsRecord& r) { r.m_mode = kWiFiModeClient; },
         [](CWiFiSettingsDlg& d) { Click(d, 1017); },
         [](WiFiSettingsRecord& r) {
             r.m_mode = kWiFiModeClient;
             r.m_clientAddressMode = kWiFiAddressAutomatic;
             r.m_clientIpAddress = 0;
         }},
        {"open keeps the stored password", [](WiFiSettingsRecord&) {},
         [](CWiFiSettingsDlg& d) {
             Type(d, 1003, "changed");
             Click(d, 1012);
         },
         [](WiFiSettingsRecord& r) { r.m_standaloneSecurity = kWiFiSecurityOpen; }},
        {"a stored 3 is saved as 2",
         [](WiFiSettingsRecord& r) { r.m_standaloneSecurity = kWiFiSecurityWpa2Legacy; },
         [](CWiFiSettingsDlg&) {},
         [](WiFiSettingsRecord& r) { r.m_standaloneSecurity = kWiFiSecurityWpa2; }},
        {"standalone after a switch keeps the client's edits", [](WiFiSettingsRecord&) {},
         [](CWiFiSettingsDlg& d) {
             Click(d, 1011);
             Type(d, 1015, "Office2");
             Click(d, 1010);
             Click(d, 1014);
         },
         [](WiFiSettingsRecord& r) {
             StoreWiFiText(r.m_szClientName, u"Office2");
             r.m_standaloneSecurity = kWiFiSecurityWpa2;
         }},
        {"a mode of neither profile is written back", [](WiFiSettingsRecord& r) { r.m_mode = 7; },
         [](CWiFiSettingsDlg& d) {
             EXPECT_EQ(Edit(d, 1015)->text(), "");
             Type(d, 1015, "Other");
             // Saved as Client, whose stored address mode is Manual.
             Type(d, 1019, "10.0.0.2");
         },
         [](WiFiSettingsRecord& r) {
             r.m_mode = 7;
             StoreWiFiText(r.m_szClientName, u"Other");
             r.m_clientIpAddress = 0x0A000002;
             // The buttons still show their first choices: Open, Automatic.
             r.m_clientSecurity = kWiFiSecurityOpen;
             r.m_clientAddressMode = kWiFiAddressAutomatic;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WiFiSettingsRecord stored = TwoProfiles();
        c.stored(stored);
        WriteSettings(stored);
        const auto dialog = Open();
        c.edit(*dialog);
        // An empty list means Save showed no message box.
        EXPECT_TRUE(Answering([&] { Click(*dialog, 1); }).empty());
        // A successful save closes the dialog with Accepted.
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        WiFiSettingsRecord expected = stored;
        c.expected(expected);
        EXPECT_EQ(Saved(), expected);
    }
}

TEST_F(WiFiSettingsDlgTest, TheAddressIsStoredWithItsFirstNumberInTheLastByte) {
    WiFiSettingsRecord record = TwoProfiles();
    record.m_mode = kWiFiModeClient;
    WriteSettings(record);
    const auto dialog = Open();
    Type(*dialog, 1019, "192.168.1.10");
    EXPECT_TRUE(Answering([&] { Click(*dialog, 1); }).empty());
    const std::string file = SettingsFile();
    ASSERT_EQ(file.size(), kWiFiSettingsFileSize);
    // The bytes 0A 01 A8 C0 are 0xC0A8010A stored lowest byte first, so 192 (0xC0) lands in the
    // last of the four.
    EXPECT_EQ(file.substr(272, 4), std::string("\x0A\x01\xA8\xC0", 4));
}

TEST_F(WiFiSettingsDlgTest, EachFailedSaveSaysWhyAndKeepsWhatItStored) {
    struct Case {
        const char* name;
        bool wifiFolder;
        std::function<void(CWiFiSettingsDlg&)> edit;
        const char16_t* message;
        // The expected in-memory state shows the order of the checks: name, then address, then
        // password. Each field that passes is kept in memory, even though the file stays
        // untouched.
        std::function<void(WiFiSettingsRecord&)> inMemory; // changes to the loaded record
    };
    const Case cases[] = {
        {"empty name", true, [](CWiFiSettingsDlg& d) { Edit(d, 1015)->clear(); },
         kWiFiNameEmptyMessage, [](WiFiSettingsRecord&) {}},
        {"bad address", true,
         [](CWiFiSettingsDlg& d) {
             Type(d, 1015, "Lab");
             Type(d, 1019, "192.168.1");
         },
         kWiFiInvalidAddressMessage,
         [](WiFiSettingsRecord& r) { StoreWiFiText(r.m_szClientName, u"Lab"); }},
        {"empty password", true,
         [](CWiFiSettingsDlg& d) {
             Type(d, 1015, "Lab");
             Type(d, 1019, "192.168.1.10");
             // Clicking WPA rewrites the address edit from the stored address, so the address is
             // typed again afterwards.
             Click(d, 1013);
             Type(d, 1019, "192.168.1.10");
             Edit(d, 1003)->clear();
         },
         kWiFiPasswordEmptyMessage,
         [](WiFiSettingsRecord& r) {
             StoreWiFiText(r.m_szClientName, u"Lab");
             r.m_clientIpAddress = 0xC0A8010A;
             r.m_clientSecurity = kWiFiSecurityWpa;
         }},
        {"no wifi folder", false, [](CWiFiSettingsDlg& d) { Type(d, 1003, "newpass"); },
         kWiFiSaveFailedMessage,
         [](WiFiSettingsRecord& r) { StoreWiFiText(r.m_szClientPassword, u"newpass"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WiFiSettingsRecord stored = TwoProfiles();
        stored.m_mode = kWiFiModeClient;
        WriteSettings(stored);
        const auto dialog = Open();
        if (!c.wifiFolder) {
            // The folder goes away after Open, so loading succeeds and only the write fails.
            fs::remove_all(card.Path() / "wifi");
        }
        const std::string before = SettingsFile();
        c.edit(*dialog);
        const std::vector<Shown> shown = Answering([&] { Click(*dialog, 1); });
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, QString::fromUtf16(c.message));
        // Each failure shows plain text with no icon and only an OK button.
        EXPECT_EQ(shown[0].icon, QMessageBox::NoIcon);
        EXPECT_EQ(shown[0].buttons, QMessageBox::Ok);
        // A failed save leaves the dialog open.
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(SettingsFile(), before);
        WiFiSettingsRecord expected = stored;
        c.inMemory(expected);
        EXPECT_EQ(dialog->Settings(), expected);
        if (!c.wifiFolder) {
            // The cases share the card, so the folder is put back for the next case.
            fs::create_directory(card.Path() / "wifi");
        }
    }
}

TEST(ParseDottedAddress, TakesFourBytesAndRefusesAnythingElse) {
    struct Case {
        std::u16string_view text;
        std::optional<std::uint32_t> address;
    };
    const Case cases[] = {
        {u"192.168.1.10", 0xC0A8010A},
        {u"0.0.0.0", 0},
        {u"255.255.255.255", 0xFFFFFFFF},
        {u" 10.\t0. +0.1 trailing", 0x0A000001}, // blanks before a number, a sign, text after
        {u"010.001.0.1", 0x0A010001},            // decimal, never octal
        {u"-0.0.0.1", 1},
        {u"", std::nullopt},
        {u"192.168.1", std::nullopt},
        {u"256.1.1.1", std::nullopt},
        {u"1.1.1.256", std::nullopt},
        {u"1.2.3.-4", std::nullopt},
        {u"1.2.3.99999999999", std::nullopt},
        {u"1 .2.3.4", std::nullopt},
        {u"1..2.3", std::nullopt},
        {u"a.b.c.d", std::nullopt},
        {u"１.2.3.4", std::nullopt}, // full-width digit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.text.data(), c.text.size()).toStdString());
        EXPECT_EQ(ParseDottedAddress(c.text), c.address);
    }
    // Formatting is the inverse of parsing for a valid address.
    EXPECT_EQ(FormatDottedAddress(0xC0A8010A), u"192.168.1.10");
}

TEST_F(WiFiSettingsDlgTest, InvalidAddressesAreRefusedOnSave) {
    WiFiSettingsRecord record = TwoProfiles();
    record.m_mode = kWiFiModeClient;
    WriteSettings(record);
    const std::string before = SettingsFile();
    // Each text is refused, and the empty text counts as invalid too.
    for (const char* text : {"192.168.1", "", "256.1.1.1"}) {
        SCOPED_TRACE(text);
        const auto dialog = Open();
        Type(*dialog, 1019, text);
        const std::vector<Shown> shown = Answering([&] { Click(*dialog, 1); });
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].text, "Invalid IP address");
        EXPECT_EQ(dialog->Settings().m_clientIpAddress, 0x0A000001u);
        EXPECT_EQ(SettingsFile(), before);
    }
}

TEST_F(WiFiSettingsDlgTest, ResetToDefaultsWritesNothingUntilSave) {
    WriteSettings(TwoProfiles());
    // The extra bytes make the file differ from any fresh encoding, so any rewrite would show up
    // as a change.
    card.Write("wifi/wifisettings.dat", SettingsFile() + "extra bytes");
    const std::string before = SettingsFile();
    {
        const auto dialog = Open();
        Click(*dialog, 1011);
        // Reset refills the form from defaults even while Client is shown, returning to Standalone
        // with Open security.
        Click(*dialog, 1007);
        EXPECT_EQ(Edit(*dialog, 1015)->text(), "ORVIK-X-123456789");
        EXPECT_TRUE(Checked(*dialog, 1010));
        EXPECT_TRUE(Checked(*dialog, 1012));
        EXPECT_FALSE(dialog->Control(1003)->isEnabled());
        // Cancel (2) closes the dialog as Rejected, without writing.
        Click(*dialog, 2);
        EXPECT_EQ(dialog->result(), QDialog::Rejected);
    }
    EXPECT_EQ(SettingsFile(), before);

    const auto dialog = Open();
    Click(*dialog, 1007);
    EXPECT_TRUE(Answering([&] { Click(*dialog, 1); }).empty());
    WiFiSettingsRecord defaults;
    // After Reset and Save, the file holds exactly the defaults built from kSerial, with the extra
    // bytes gone.
    ResetWiFiSettings(defaults, kSerial);
    EXPECT_EQ(Saved(), defaults);
}

TEST_F(WiFiSettingsDlgTest, ShowPasswordUnmasksBothProfilesUntilUnchecked) {
    WriteSettings(TwoProfiles());
    const auto dialog = Open();
    QLineEdit* password = Edit(*dialog, 1003);
    Click(*dialog, 1021);
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    // The Show state carries over to the other profile's password.
    Click(*dialog, 1011);
    EXPECT_TRUE(Checked(*dialog, 1021));
    EXPECT_EQ(password->text(), "offpass");
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    Click(*dialog, 1010);
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    Click(*dialog, 1021);
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    // Toggling Show leaves the mode and security radios as they were.
    EXPECT_TRUE(Checked(*dialog, 1010)); // the radio buttons are as they were
    EXPECT_TRUE(Checked(*dialog, 1013));
}

TEST_F(WiFiSettingsDlgTest, TheEditsTakeSingleByteTextOfAtMost64Characters) {
    WriteSettings(TwoProfiles());
    const auto dialog = Open();
    for (int id : {1015, 1003}) {
        SCOPED_TRACE(id);
        QLineEdit* edit = Edit(*dialog, id);
        edit->clear();
        edit->setFocus();
        // The euro sign and the katakana character are above U+00FF and get dropped; é is kept, so
        // only single-byte characters get in.
        TypeCharacters(edit, QStringLiteral("Caf\u00e9\u20ac\u30a2!"));
        EXPECT_EQ(edit->text(), QStringLiteral("Caf\u00e9!"));

        QApplication::clipboard()->setText(QStringLiteral("x\u0100y"));
        // A paste holding any character above U+00FF is refused whole, so its x and y are not
        // inserted either.
        edit->paste();
        EXPECT_EQ(edit->text(), QStringLiteral("Caf\u00e9!"));
        QApplication::clipboard()->setText(QStringLiteral("\u00ff"));
        edit->paste();
        // U+00FF is still a single byte, so that paste is accepted.
        EXPECT_EQ(edit->text(), QStringLiteral("Caf\u00e9!\u00ff"));

        edit->clear();
        // Of 70 characters, only the first 64 are kept.
        QTest::keyClicks(edit, QString(70, QChar(u'n')));
        EXPECT_EQ(edit->text(), QString(64, QChar(u'n')));
    }
    EXPECT_TRUE(Answering([&] { Click(*dialog, 1); }).empty());
    // The 64-character name fills the field on the card.
    EXPECT_EQ(Saved().m_szStandaloneName, Field(std::string(64, 'n')));
}

TEST_F(WiFiSettingsDlgTest, TabWalksTheDialogFromTopToBottom) {
    WiFiSettingsRecord record = TwoProfiles();
    record.m_mode = kWiFiModeClient;
    WriteSettings(record);
    const auto dialog = Open();
    // The window must be active for the focus widget to be non-null and for Tab to move focus.
    QApplication::setActiveWindow(dialog.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    dialog->Control(1011)->setFocus();
    std::vector<int> visited;
    // Thirteen presses take focus through all eleven stops and back to the first two, showing the
    // order wraps.
    for (int i = 0; i < 13; ++i) {
        visited.push_back(QApplication::focusWidget()->property("controlId").toInt());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    // Each radio group is one stop, landing on its checked button, and the read-only MAC field
    // (1023) still takes focus.
    EXPECT_EQ(visited, (std::vector<int>{1011, 1014, 1015, 1003, 1021, 1018, 1019, 1023, 1007, 1, 2,
                                         1011, 1014}));
}

} // namespace
} // namespace korvane
