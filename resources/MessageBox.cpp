/*
 * Bridges the program's UTF-16 texts to Qt widgets and shows its message boxes. Texts become
 * QStrings, Windows line ends are reduced to single line feeds, and ShowMessageBox maps the
 * program's icon and button choices to QMessageBox values and the pressed button back to a
 * MessageResult.
 */
#include "resources/MessageBox.h"

#include "text/ControlText.h"

#include <QMessageBox>

namespace korvane {

QString ForDisplay(QString text) {
    // The two-character pairs are replaced before lone carriage returns are removed:
    // "a\r\nb\n\rc\r" becomes "a\nb\n\rc\r", then "a\nb\nc\r", then "a\nb\nc".
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QStringLiteral("\n\r"), QStringLiteral("\n"));
    text.remove(QChar(u'\r'));
    return text;
}

QString FromText(std::u16string_view text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

QString ForDisplay(std::u16string_view text) {
    return ForDisplay(FromText(text));
}

MessageResult ShowMessageBox(QWidget* parent, std::u16string_view text, MessageIcon icon,
                             MessageButtons buttons) {
    QMessageBox::Icon boxIcon = QMessageBox::NoIcon;
    switch (icon) {
    case MessageIcon::None:
        break;
    case MessageIcon::Warning:
        boxIcon = QMessageBox::Warning;
        break;
    case MessageIcon::Error:
        boxIcon = QMessageBox::Critical;
        break;
    case MessageIcon::Information:
        boxIcon = QMessageBox::Information;
        break;
    case MessageIcon::Question:
        boxIcon = QMessageBox::Question;
        break;
    }
    // Ok stays for MessageButtons::Ok and for any choice not tested below.
    QMessageBox::StandardButtons standard = QMessageBox::Ok;
    if (buttons == MessageButtons::OkCancel) {
        standard = QMessageBox::Ok | QMessageBox::Cancel;
    } else if (buttons == MessageButtons::YesNo) {
        standard = QMessageBox::Yes | QMessageBox::No;
    }
    QMessageBox box(boxIcon, QString::fromUtf16(kProductName), ForDisplay(text), standard, parent);
    switch (box.exec()) {
    case QMessageBox::Cancel:
        return MessageResult::Cancel;
    case QMessageBox::Yes:
        return MessageResult::Yes;
    case QMessageBox::No:
        return MessageResult::No;
    // Ok and any other result code reported by exec map to Ok.
    default:
        return MessageResult::Ok;
    }
}

} // namespace korvane
