#pragma once

// The program's dialog layouts as plain data: for each dialog its size, caption, font and the
// controls in template order, which is also their tab order. Positions and sizes are dialog units:
// a quarter of the dialog font's average character width horizontally, an eighth of its
// character height vertically. TemplateDialog turns a template into widgets.

#include <cstdint>
#include <span>

namespace korvane {

// What widget a control becomes.
enum class ControlKind {
    PushButton,
    DefaultPushButton, // pressed by Enter while it is enabled
    Label,
    Edit,        // single-line unless kStyleMultiLine
    CheckBox,    // toggles itself
    RadioButton, // checks itself and clears the others of its group
    GroupBox,    // a frame with a title, drawn below the controls placed over it
    ProgressBar, // no text of its own
    RichTextBox, // formatted text, shown read-only
};

// Style bits of a control.
enum ControlStyle : std::uint32_t {
    kStyleTabStop = 1u << 0,     // the Tab key stops here
    kStyleGroup = 1u << 1,       // starts a group; radio buttons form one group up to the next
    kStyleDisabled = 1u << 2,    // created disabled
    kStyleBorder = 1u << 3,      // thin frame around the control
    kStyleVScroll = 1u << 4,     // vertical scroll bar
    kStyleAutoHScroll = 1u << 5, // edit: text scrolls sideways instead of stopping at the edge
    kStyleMultiLine = 1u << 6,   // edit: several lines
    kStylePassword = 1u << 7,    // edit: characters hidden
    kStyleReadOnly = 1u << 8,    // edit: text can be selected but not changed
    kStyleWantReturn = 1u << 9,  // multi-line edit: Enter starts a new line instead of pressing the
                                 // default button
    kStyleCenter = 1u << 10,     // text centred
};

// Style bits of a dialog.
enum DialogStyle : std::uint32_t {
    kDialogCaption = 1u << 0,    // title bar
    kDialogSystemMenu = 1u << 1, // window menu and close box in the title bar
    kDialogModalFrame = 1u << 2, // fixed-size frame
    kDialogAppWindow = 1u << 3,  // has its own entry in the task bar
};

// The control id of labels that have no id of their own.
inline constexpr std::int32_t kNoControlId = -1;

struct ControlTemplate {
    std::int32_t id;
    ControlKind kind;
    int x, y, cx, cy; // dialog units
    std::uint32_t style;
    const char16_t* text; // placeholder shown until the program sets its own; nullptr for none
};

struct DialogTemplate {
    int id;
    int cx, cy; // client area, dialog units
    std::uint32_t style;
    const char16_t* caption;
    const char16_t* fontFace;
    int fontPointSize;
    std::span<const ControlTemplate> controls; // template order = tab order
};

// The face name in the templates that stands for the system's dialog font.
inline constexpr const char16_t* kShellDialogFont = u"MS Shell Dlg";

inline constexpr int kMainWindowTemplate = 102;
inline constexpr int kRegistrationTemplate = 129;
inline constexpr int kWiFiSettingsTemplate = 130;
inline constexpr int kPolicyAgreementTemplate = 131;

// The template with `id`, or nullptr when the program has none.
const DialogTemplate* FindDialogTemplate(int id);

} // namespace korvane
