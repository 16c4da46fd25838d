#pragma once

// What the registration dialogs and the change-user-information flow share: a request run while
// the window keeps painting.

#include "resources/MessageBox.h"

#include "net/HttpTransfer.h"

#include <functional>
#include <initializer_list>

namespace korvane {

// Runs `work` (a network request) on a thread of its own. On the UI thread the caller waits in
// a local event loop that repaints but takes no other user input, with a busy cursor, until `work`
// has ended; on any other thread `work` simply runs. `work` ends by itself on a silent server (the
// transfers' connect and stall limits); Esc, or closing a window, cancels the `transfers` that
// `work` performs, so that a server that answers a byte now and then cannot hold the window for
// good.
void RunWhileBusy(const std::function<void()>& work,
                  std::initializer_list<HttpTransfer*> transfers);

} // namespace korvane
