#pragma once

// Which control of a dialog receives which text, and the walker that puts the texts in place.

#include "text/TextTables.h"

#include <cstdint>

namespace korvane {

// One pair of a map; a map ends with the pair whose text id is 0. Control id -1 names the one
// label of a dialog that has no id of its own.
struct ControlText {
    std::int32_t controlId;
    TextId textId;
};
using ControlTextMap = const ControlText*;

// Anything whose controls can be found by id and given a text: a dialog, or a test's fake.
class ControlTextTarget {
public:
    virtual ~ControlTextTarget() = default;
    // Sets the text of the control with `controlId`; returns false when there is no such control.
    virtual bool SetControlText(std::int32_t controlId, const char16_t* text) = 0;
};

// Sets each named control's text to UiText of its pair, in map order, up to the ending pair.
// A pair whose control the target does not have is skipped.
void ApplyControlTexts(ControlTextMap map, ControlTextTarget& target);

// The maps of the main window, the registration dialog and the Wi-Fi settings dialog.
extern const ControlText kMainWindowTexts[];
extern const ControlText kRegistrationDialogTexts[];
extern const ControlText kWiFiSettingsDialogTexts[];

// Caption texts and the values formatted into the main window's caption.
inline constexpr TextId kMainWindowCaption = 1;
inline constexpr TextId kRegistrationDialogCaption = 11;
inline constexpr TextId kWiFiSettingsDialogCaption = 10;
inline constexpr const char16_t* kProductName = u"Korvane";
inline constexpr const char16_t* kProductVersion = u"3.4.0";

} // namespace korvane
