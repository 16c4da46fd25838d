#include "resources/DialogTemplates.h"

#include <array>

namespace korvane {

namespace {

constexpr std::uint32_t kButton = kStyleTabStop;
constexpr std::uint32_t kLineEdit = kStyleTabStop | kStyleBorder | kStyleAutoHScroll;

// The main window: the login, the status log, two progress displays and the operation buttons.
constexpr ControlTemplate kMainWindowControls[] = {
    {1, ControlKind::PushButton, 212, 194, 81, 28, kButton | kStyleGroup, u"Exit"},
    {1000, ControlKind::DefaultPushButton, 211, 70, 82, 28, kButton, u"Start update"},
    {1001, ControlKind::Edit, 7, 18, 195, 143,
     kStyleTabStop | kStyleBorder | kStyleMultiLine | kStyleVScroll, nullptr},
    {1030, ControlKind::Label, 7, 7, 196, 8, 0, u"Status"},
    {1031, ControlKind::Label, 210, 7, 83, 8, 0, u"Serial number"},
    {1002, ControlKind::Edit, 211, 19, 82, 14, kLineEdit, nullptr},
    {1032, ControlKind::Label, 212, 36, 81, 8, 0, u"Password"},
    {1003, ControlKind::Edit, 211, 47, 82, 14, kLineEdit | kStylePassword, nullptr},
    {1006, ControlKind::CheckBox, 213, 105, 80, 10, kStyleTabStop, u"Receive update news"},
    {1007, ControlKind::PushButton, 212, 125, 81, 14, kButton, u"Change user info"},
    {1008, ControlKind::ProgressBar, 7, 216, 196, 5, kStyleBorder, nullptr},
    {1045, ControlKind::ProgressBar, 7, 186, 196, 5, kStyleBorder, nullptr},
    {1009, ControlKind::Label, 7, 204, 196, 8, 0, nullptr},
    {1046, ControlKind::Label, 7, 174, 196, 8, 0, nullptr},
    {1010, ControlKind::PushButton, 212, 145, 81, 14, kButton, u"Download user manual"},
    {1012, ControlKind::PushButton, 212, 165, 81, 14, kButton, u"WiFi settings"},
};

// The registration form: two columns of labelled edits, the buttons at the bottom right. Each
// label comes just before its edit, so the labels leave the tab order of the edits unchanged.
constexpr ControlTemplate kRegistrationControls[] = {
    {1, ControlKind::DefaultPushButton, 123, 139, 41, 15, kButton | kStyleGroup, u"OK"},
    {2, ControlKind::PushButton, 172, 139, 38, 15, kButton, u"Cancel"},
    {1033, ControlKind::Label, 7, 6, 105, 8, 0, u"Name"},
    {1004, ControlKind::Edit, 7, 18, 105, 14, kLineEdit, nullptr},
    {1034, ControlKind::Label, 7, 34, 106, 8, 0, u"Company"},
    {1005, ControlKind::Edit, 7, 45, 105, 14, kLineEdit, nullptr},
    {1039, ControlKind::Label, 7, 64, 106, 8, 0, u"Distributor"},
    {1013, ControlKind::Edit, 7, 76, 105, 14, kLineEdit, nullptr},
    {1035, ControlKind::Label, 7, 94, 105, 8, 0, u"Address"},
    {kNoControlId, ControlKind::Label, 7, 108, 17, 8, 0, u"P.C."},
    {1011, ControlKind::Edit, 25, 105, 48, 14, kLineEdit, nullptr},
    {1006, ControlKind::Edit, 7, 123, 105, 14, kLineEdit, nullptr},
    {1007, ControlKind::Edit, 7, 140, 105, 14, kLineEdit, nullptr},
    {1036, ControlKind::Label, 124, 6, 86, 8, 0, u"Phone"},
    {1008, ControlKind::Edit, 124, 18, 85, 14, kLineEdit, nullptr},
    {1037, ControlKind::Label, 124, 34, 86, 8, 0, u"Fax"},
    {1009, ControlKind::Edit, 124, 45, 85, 14, kLineEdit, nullptr},
    {1038, ControlKind::Label, 124, 64, 86, 8, 0, u"Email"},
    {1010, ControlKind::Edit, 124, 76, 85, 14, kLineEdit, nullptr},
};

// The Wi-Fi settings: the two option groups side by side, the network name and password, the
// address group, the MAC address, then Reset to defaults at the bottom left and Save and Cancel at
// the bottom right. Each frame comes just before its radio buttons and each label just before its
// edit, so the tab order reads the dialog from top to bottom.
constexpr ControlTemplate kWiFiSettingsControls[] = {
    {1040, ControlKind::GroupBox, 7, 4, 110, 50, kStyleGroup, u"Operation mode"},
    {1010, ControlKind::RadioButton, 15, 17, 96, 10, kButton | kStyleGroup, u"Standalone"},
    {1011, ControlKind::RadioButton, 15, 29, 96, 10, 0, u"Client"},
    {1041, ControlKind::GroupBox, 124, 4, 119, 50, kStyleGroup, u"Security"},
    {1012, ControlKind::RadioButton, 132, 17, 104, 10, kButton | kStyleGroup, u"Open"},
    {1013, ControlKind::RadioButton, 132, 29, 104, 10, 0, u"WPA"},
    {1014, ControlKind::RadioButton, 132, 41, 104, 10, 0, u"WPA2"},
    {1042, ControlKind::Label, 7, 65, 52, 8, kStyleGroup, u"SSID"},
    {1015, ControlKind::Edit, 62, 62, 181, 14, kLineEdit, nullptr},
    {1032, ControlKind::Label, 7, 84, 52, 8, 0, u"Password"},
    {1003, ControlKind::Edit, 62, 81, 96, 14, kLineEdit | kStylePassword, nullptr},
    {1021, ControlKind::CheckBox, 164, 83, 79, 10, kButton, u"Show password"},
    {1043, ControlKind::GroupBox, 7, 101, 236, 46, kStyleGroup, u"IP Address"},
    {1017, ControlKind::RadioButton, 15, 114, 90, 10, kButton | kStyleGroup, u"Automatic (DHCP)"},
    {1018, ControlKind::RadioButton, 15, 128, 90, 10, 0, u"Manual"},
    {1019, ControlKind::Edit, 110, 126, 125, 14, kLineEdit | kStyleGroup, nullptr},
    {1044, ControlKind::Label, 7, 158, 52, 8, 0, u"MAC Address"},
    {1023, ControlKind::Edit, 62, 155, 104, 14, kLineEdit | kStyleReadOnly, nullptr},
    {1007, ControlKind::PushButton, 7, 178, 80, 14, kButton, u"Reset to defaults"},
    {1, ControlKind::DefaultPushButton, 139, 178, 50, 14, kButton, u"Save"},
    {2, ControlKind::PushButton, 193, 178, 50, 14, kButton, u"Cancel"},
};

// The privacy-policy agreement: the instructions, the button that shows the policy, and Accept
// and Deny. The instructions come last in the tab order although they are at the top.
constexpr ControlTemplate kPolicyAgreementControls[] = {
    {1, ControlKind::DefaultPushButton, 7, 244, 50, 14, kButton | kStyleGroup, u"Accept"},
    {1047, ControlKind::PushButton, 145, 120, 88, 14, kButton, u"View Privacy Policy"},
    {2, ControlKind::PushButton, 321, 244, 50, 14, kButton, u"Deny"},
    {1029, ControlKind::RichTextBox, 7, 7, 364, 100,
     kStyleTabStop | kStyleBorder | kStyleMultiLine | kStyleVScroll | kStyleCenter | kStyleReadOnly,
     u"Please review the Privacy Policy, then accept it."},
};

constexpr std::uint32_t kMainWindowStyle = kDialogCaption | kDialogModalFrame | kDialogAppWindow;
constexpr std::uint32_t kDialogBoxStyle = kDialogCaption | kDialogSystemMenu | kDialogModalFrame;

constexpr std::array kTemplates = {
    DialogTemplate{kMainWindowTemplate, 300, 228, kMainWindowStyle, u"Korvane", kShellDialogFont, 8,
                   kMainWindowControls},
    DialogTemplate{kRegistrationTemplate, 217, 161, kDialogBoxStyle, u"User registration",
                   kShellDialogFont, 8, kRegistrationControls},
    DialogTemplate{kWiFiSettingsTemplate, 250, 199, kDialogBoxStyle, u"WiFi settings",
                   kShellDialogFont, 8, kWiFiSettingsControls},
    DialogTemplate{kPolicyAgreementTemplate, 378, 265, kDialogBoxStyle, u"Privacy policy",
                   kShellDialogFont, 8, kPolicyAgreementControls},
};

} // namespace

const DialogTemplate* FindDialogTemplate(int id) {
    for (const DialogTemplate& dialog : kTemplates) {
        if (dialog.id == id) {
            return &dialog;
        }
    }
    return nullptr;
}

} // namespace korvane
