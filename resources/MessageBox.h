#pragma once

// The program's message box and how its texts reach a widget, shared by the main window and the
// dialogs. UI thread only.

#include "app/channel/FrontEnd.h"

#include <QString>

#include <string_view>

class QWidget;

namespace korvane {

// A text of the program's own as a QString, unchanged.
QString FromText(std::u16string_view text);

// A text of the tables as a widget shows it: the tables' Windows line ends become line feeds.
QString ForDisplay(QString text);
QString ForDisplay(std::u16string_view text);

// A modal message box over `parent` with the program's name as its title; returns the button
// pressed.
MessageResult ShowMessageBox(QWidget* parent, std::u16string_view text, MessageIcon icon,
                             MessageButtons buttons = MessageButtons::Ok);

} // namespace korvane
