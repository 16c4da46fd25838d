#include "text/ControlText.h"

#include "text/UiText.h"

namespace korvane {

void ApplyControlTexts(ControlTextMap map, ControlTextTarget& target) {
    for (const ControlText* pair = map; pair->textId != 0; ++pair) {
        (void)target.SetControlText(pair->controlId, UiText(pair->textId));
    }
}

const ControlText kMainWindowTexts[] = {
    {1, 2},     // "Exit"
    {1000, 3},  // "Start update"
    {1030, 4},  // label above the status log
    {1031, 5},  // serial number label
    {1032, 6},  // password label
    {1006, 7},  // "Receive update news"
    {1007, 8},  // "Change user info"
    {1010, 9},  // "Download user manual"
    {1012, 10}, // "WiFi settings"
    {0, 0},
};

const ControlText kRegistrationDialogTexts[] = {
    {1, 12},    // send
    {2, 13},    // cancel
    {1033, 14}, // name
    {1034, 15}, // company
    {1035, 17}, // address
    {1036, 18}, // phone
    {1037, 19}, // fax
    {1038, 20}, // e-mail
    {1039, 21}, // distributor
    {-1, 16},   // postal code (the label without an id)
    {0, 0},
};

const ControlText kWiFiSettingsDialogTexts[] = {
    {1, 36},    // save
    {2, 37},    // cancel
    {1040, 22}, // operation mode group
    {1010, 24}, // first mode radio button
    {1011, 23}, // second mode radio button
    {1041, 25}, // security group
    {1012, 26}, // no security
    {1013, 27}, // WPA
    {1014, 28}, // WPA2
    {1042, 29}, // network name label
    {1032, 6},  // password label
    {1043, 30}, // IP address group
    {1017, 31}, // automatic address
    {1018, 32}, // manual address
    {1007, 33}, // reset
    {1021, 34}, // show password
    {1044, 35}, // MAC address label
    {0, 0},
};

} // namespace korvane
