#pragma once

// A dialog built from a DialogTemplate: one child widget per control, placed absolutely at the
// template's position converted from dialog units to pixels, found again by its control id.

#include "resources/DialogTemplates.h"
#include "text/ControlText.h"

#include <QDialog>
#include <QFont>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <vector>

namespace korvane {

// The font a template's dialog units are measured in. The Windows dialog face "MS Shell Dlg"
// becomes the system's general UI font at the template's point size.
QFont DialogFont(const DialogTemplate& dialogTemplate);

// The dialog base units of `font` in pixels, as Windows derives them: width = average width of
// the 52 Latin letters, rounded half up; height = the font's character height.
QSize DialogBaseUnits(const QFont& font);

// Windows' MulDiv: value * numerator / denominator, rounded half away from zero.
int MulDivRound(int value, int numerator, int denominator);

class TemplateDialog : public QDialog, public ControlTextTarget {
public:
    explicit TemplateDialog(const DialogTemplate& dialogTemplate, QWidget* parent = nullptr);

    const DialogTemplate& Template() const { return m_template; }

    // The control with `id` (the first one in template order when several share it; -1 finds
    // the label without an id), or nullptr when the template has none.
    QWidget* Control(int id) const;

    // The control with `id` as a T, or nullptr when it is absent or of another class.
    template <class T>
    T* ControlAs(int id) const {
        return qobject_cast<T*>(Control(id));
    }

    // Buttons, labels, group boxes and edits take `text` as plain text; a progress bar accepts
    // and ignores it. False when the dialog has no control `id`.
    bool SetControlText(std::int32_t controlId, const char16_t* text) override;

    // One horizontal dialog unit is BaseUnits().width() / 4 pixels, one vertical unit
    // BaseUnits().height() / 8.
    QSize BaseUnits() const { return m_baseUnits; }

    // Each of x, y, width and height converted on its own, the way Windows places controls.
    QRect DialogUnitsToPixels(const QRect& dialogUnits) const;

protected:
    // Enter in a multi-line edit that does not want it presses the default button.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Entry {
        std::int32_t id;
        QWidget* widget;
    };

    QWidget* CreateControl(const ControlTemplate& control);

    const DialogTemplate& m_template;
    QSize m_baseUnits;
    std::vector<Entry> m_controls; // template order; the widgets are owned as children
};

} // namespace korvane
