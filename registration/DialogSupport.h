#pragma once

// What the registration dialogs and the change-user-information flow share: a request run while
// the window keeps painting, and the program's message box.

#include "app/channel/FrontEnd.h"

#include <QString>

#include <functional>
#include <string_view>

class QWidget;

namespace korvane {

// Runs `work` (a network request) on a thread of its own. On the UI thread the caller waits in
// a local event loop that repaints but takes no user input, with a busy cursor, until `work` has
// ended; on any other thread `work` simply runs. `work` must end by itself (the transfers' connect
// and stall limits see to that).
void RunWhileBusy(const std::function<void()>& work);

// A text of the tables as a widget shows it: the tables' Windows line ends become line feeds.
QString ForDisplay(std::u16string_view text);

// A modal message box over `parent` with the program's name as its title; returns the button
// pressed.
MessageResult ShowMessageBox(QWidget* parent, std::u16string_view text, MessageIcon icon,
                             MessageButtons buttons = MessageButtons::Ok);

} // namespace korvane
