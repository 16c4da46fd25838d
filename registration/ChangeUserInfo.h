#pragma once

// "Change user info": the owner of the device registers with the server, or changes what the
// server keeps. The login fields are checked, the privacy policy accepted, the update script
// asked what it knows of the device, and the registration form sent over the same transfer.

#include "app/channel/FrontEnd.h"

#include <functional>
#include <string>
#include <string_view>

namespace korvane {

// The main window's login fields as the flow reads them.
struct LoginFields {
    std::u16string serial;
    std::u16string password;
    bool notify = false;
};

// What the flow needs of the main window beyond its front-end interface.
struct UserInfoWindow {
    // Saves the controls into the window's members and returns them.
    std::function<LoginFields()> saveFields;
    // Replaces the status log with `text` and loads the members into the controls.
    std::function<void(std::u16string_view text)> showStatus;
};

// Runs the flow on the UI thread. Every failure ends in one message box; the request is made
// off the UI thread while the window keeps painting.
void ChangeUserInfo(FrontEnd& frontEnd, const UserInfoWindow& window);

} // namespace korvane
