#include "resources/TemplateDialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QString>
#include <QTextEdit>
#include <QTextOption>

#include <cstdint>
#include <string_view>

namespace korvane {

namespace {

constexpr const char* kControlIdProperty = "controlId";

bool Has(std::uint32_t style, std::uint32_t bit) {
    return (style & bit) != 0;
}

QString ToQString(const char16_t* text) {
    return text == nullptr ? QString() : QString::fromUtf16(text);
}

// Qt's flags for a dialog of `style`. Without a system menu the title bar has no close box. A
// dialog with its own task bar entry is a top-level application window: a dialog-type window is
// left out of the task bar by some panels.
Qt::WindowFlags WindowFlagsFor(std::uint32_t style) {
    Qt::WindowFlags flags =
        (Has(style, kDialogAppWindow) ? Qt::Window : Qt::Dialog) | Qt::CustomizeWindowHint;
    if (Has(style, kDialogCaption)) {
        flags |= Qt::WindowTitleHint;
    }
    if (Has(style, kDialogSystemMenu)) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    }
    return flags;
}

void SetupMultiLine(QAbstractScrollArea& area, const ControlTemplate& control,
                    Qt::ScrollBarPolicy verticalWhenWanted) {
    area.setVerticalScrollBarPolicy(Has(control.style, kStyleVScroll) ? verticalWhenWanted
                                                                      : Qt::ScrollBarAlwaysOff);
    area.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    if (!Has(control.style, kStyleBorder)) {
        area.setFrameShape(QFrame::NoFrame);
    }
}

// Windows leaves Enter in a multi-line edit to the dialog unless the edit asks for it.
bool EnterPressesDefault(const ControlTemplate& control) {
    const bool multiLine =
        control.kind == ControlKind::RichTextBox ||
        (control.kind == ControlKind::Edit && Has(control.style, kStyleMultiLine));
    return multiLine && !Has(control.style, kStyleWantReturn);
}

// Puts `text` into whatever kind of control `widget` is; controls without text ignore it.
void SetWidgetText(QWidget* widget, const QString& text) {
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        button->setText(text);
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
        label->setText(text);
    } else if (auto* group = qobject_cast<QGroupBox*>(widget)) {
        group->setTitle(text);
    } else if (auto* line = qobject_cast<QLineEdit*>(widget)) {
        line->setText(text);
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
        plain->setPlainText(text);
    } else if (auto* rich = qobject_cast<QTextEdit*>(widget)) {
        rich->setPlainText(text);
    }
}

QWidget* CreateEdit(const ControlTemplate& control, QWidget* parent) {
    if (Has(control.style, kStyleMultiLine)) {
        auto* edit = new QPlainTextEdit(parent);
        // A Windows edit shows its scroll bar whether or not the text needs it.
        SetupMultiLine(*edit, control, Qt::ScrollBarAlwaysOn);
        edit->setTabChangesFocus(true);
        edit->setLineWrapMode(Has(control.style, kStyleAutoHScroll) ? QPlainTextEdit::NoWrap
                                                                    : QPlainTextEdit::WidgetWidth);
        edit->setReadOnly(Has(control.style, kStyleReadOnly));
        return edit;
    }
    auto* edit = new QLineEdit(parent);
    edit->setFrame(Has(control.style, kStyleBorder));
    if (Has(control.style, kStylePassword)) {
        edit->setEchoMode(QLineEdit::Password);
    }
    edit->setReadOnly(Has(control.style, kStyleReadOnly));
    if (Has(control.style, kStyleCenter)) {
        edit->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    }
    return edit;
}

QWidget* CreateRichTextBox(const ControlTemplate& control, QWidget* parent) {
    auto* box = new QTextEdit(parent);
    // A rich edit shows its scroll bar only once the text is longer than the box.
    SetupMultiLine(*box, control, Qt::ScrollBarAsNeeded);
    box->setTabChangesFocus(true);
    box->setAcceptRichText(false);
    if (Has(control.style, kStyleReadOnly)) {
        box->setReadOnly(true);
        box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    if (Has(control.style, kStyleCenter)) {
        // The document's default option survives every later setPlainText.
        QTextOption option = box->document()->defaultTextOption();
        option.setAlignment(Qt::AlignHCenter);
        box->document()->setDefaultTextOption(option);
    }
    return box;
}

QWidget* CreateWidget(const ControlTemplate& control, QWidget* parent) {
    switch (control.kind) {
    case ControlKind::PushButton:
        return new QPushButton(parent);
    case ControlKind::DefaultPushButton: {
        auto* button = new QPushButton(parent);
        button->setDefault(true);
        return button;
    }
    case ControlKind::Label: {
        auto* label = new QLabel(parent);
        label->setTextFormat(Qt::PlainText);
        // Static text wraps at word boundaries and starts at the top, like Windows' static text.
        label->setWordWrap(true);
        label->setAlignment((Has(control.style, kStyleCenter) ? Qt::AlignHCenter : Qt::AlignLeft) |
                            Qt::AlignTop);
        return label;
    }
    case ControlKind::Edit:
        return CreateEdit(control, parent);
    case ControlKind::CheckBox:
        return new QCheckBox(parent);
    case ControlKind::RadioButton:
        return new QRadioButton(parent);
    case ControlKind::GroupBox:
        return new QGroupBox(parent);
    case ControlKind::ProgressBar: {
        auto* bar = new QProgressBar(parent);
        bar->setTextVisible(false);
        bar->setRange(0, 100);
        bar->setValue(0);
        return bar;
    }
    case ControlKind::RichTextBox:
        return CreateRichTextBox(control, parent);
    }
    return new QWidget(parent);
}

} // namespace

QFont DialogFont(const DialogTemplate& dialogTemplate) {
    QFont font;
    if (dialogTemplate.fontFace == nullptr ||
        std::u16string_view(dialogTemplate.fontFace) == kShellDialogFont) {
        font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    } else {
        font = QFont(ToQString(dialogTemplate.fontFace));
    }
    font.setPointSize(dialogTemplate.fontPointSize);
    return font;
}

QSize DialogBaseUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return QSize((letters / 26 + 1) / 2, metrics.height());
}

int MulDivRound(int value, int numerator, int denominator) {
    if (denominator == 0) {
        return -1;
    }
    std::int64_t product = static_cast<std::int64_t>(value) * numerator;
    std::int64_t divisor = denominator;
    if (divisor < 0) {
        product = -product;
        divisor = -divisor;
    }
    const std::int64_t half = divisor / 2;
    return static_cast<int>((product >= 0 ? product + half : product - half) / divisor);
}

TemplateDialog::TemplateDialog(const DialogTemplate& dialogTemplate, QWidget* parent)
    : QDialog(parent, WindowFlagsFor(dialogTemplate.style)), m_template(dialogTemplate) {
    setFont(DialogFont(dialogTemplate));
    m_baseUnits = DialogBaseUnits(font());
    setWindowTitle(ToQString(dialogTemplate.caption));
    setFixedSize(DialogUnitsToPixels(QRect(0, 0, dialogTemplate.cx, dialogTemplate.cy)).size());

    m_controls.reserve(dialogTemplate.controls.size());
    QButtonGroup* radioGroup = nullptr;
    std::vector<QWidget*> tabChain;
    for (const ControlTemplate& control : dialogTemplate.controls) {
        QWidget* widget = CreateControl(control);
        m_controls.push_back({control.id, widget});

        // A group runs from a control that starts one up to the next; its radio buttons clear
        // each other, and only each other.
        if (Has(control.style, kStyleGroup)) {
            radioGroup = nullptr;
        }
        if (auto* radio = qobject_cast<QRadioButton*>(widget)) {
            if (radioGroup == nullptr) {
                radioGroup = new QButtonGroup(this);
            }
            radioGroup->addButton(radio);
        }
        if (widget->focusPolicy() != Qt::NoFocus) {
            tabChain.push_back(widget);
        }
    }
    for (std::size_t i = 1; i < tabChain.size(); ++i) {
        QWidget::setTabOrder(tabChain[i - 1], tabChain[i]);
    }
    // Frames go to the bottom, or they would hide the controls drawn inside them.
    for (const Entry& entry : m_controls) {
        if (qobject_cast<QGroupBox*>(entry.widget) != nullptr) {
            entry.widget->lower();
        }
    }
}

QWidget* TemplateDialog::CreateControl(const ControlTemplate& control) {
    QWidget* widget = CreateWidget(control, this);
    widget->setObjectName(QStringLiteral("control%1").arg(control.id));
    widget->setProperty(kControlIdProperty, control.id);
    widget->setGeometry(DialogUnitsToPixels(QRect(control.x, control.y, control.cx, control.cy)));
    // The Tab key stops only at tab stops; other controls that can hold the focus take it by
    // click (and radio buttons by the arrow keys within their group).
    if (widget->focusPolicy() != Qt::NoFocus) {
        widget->setFocusPolicy(Has(control.style, kStyleTabStop) ? Qt::StrongFocus
                                                                 : Qt::ClickFocus);
    }
    if (Has(control.style, kStyleDisabled)) {
        widget->setEnabled(false);
    }
    if (EnterPressesDefault(control)) {
        widget->installEventFilter(this);
    }
    if (control.text != nullptr) {
        SetWidgetText(widget, ToQString(control.text));
    }
    return widget;
}

QWidget* TemplateDialog::Control(int id) const {
    for (const Entry& entry : m_controls) {
        if (entry.id == id) {
            return entry.widget;
        }
    }
    return nullptr;
}

bool TemplateDialog::SetControlText(std::int32_t controlId, const char16_t* text) {
    QWidget* widget = Control(controlId);
    if (widget == nullptr) {
        return false;
    }
    SetWidgetText(widget, ToQString(text));
    return true;
}

QRect TemplateDialog::DialogUnitsToPixels(const QRect& dialogUnits) const {
    return QRect(MulDivRound(dialogUnits.x(), m_baseUnits.width(), 4),
                 MulDivRound(dialogUnits.y(), m_baseUnits.height(), 8),
                 MulDivRound(dialogUnits.width(), m_baseUnits.width(), 4),
                 MulDivRound(dialogUnits.height(), m_baseUnits.height(), 8));
}

bool TemplateDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // With Ctrl (or another modifier) Enter stays a line break in the edit.
        if (enter && (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            // QDialog's own handling: the visible default button is clicked if it is enabled.
            keyPressEvent(key);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace korvane
