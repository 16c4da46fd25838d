#pragma once

// What the core asks of the window it works for. The main window implements it; a call from a
// worker thread is carried out on the UI thread while the worker waits for the answer.

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvane {

class HttpTransfer;

enum class MessageIcon { None, Warning, Error, Information, Question };
enum class MessageButtons { Ok, OkCancel, YesNo };
enum class MessageResult { Ok, Cancel, Yes, No };

class FrontEnd {
public:
    virtual ~FrontEnd() = default;

    // Queues a window message (WindowMessages.h) for the UI thread and returns at once.
    virtual void PostMessage(unsigned message, int wparam) = 0;

    // Shows a message box and returns the button the user pressed.
    virtual MessageResult ShowMessage(std::u16string_view text, MessageIcon icon,
                                      MessageButtons buttons) = 0;

    // A message with an OK button, as most of the program's messages are.
    void Tell(std::u16string_view text, MessageIcon icon = MessageIcon::None) {
        (void)ShowMessage(text, icon, MessageButtons::Ok);
    }

    // Shows or hides the window's control with the given id.
    virtual void ShowControl(int controlId, bool show) = 0;

    // The privacy-policy agreement: true when the user accepted; otherwise it has shown its own
    // message.
    virtual bool AskPolicyAgreement() = 0;

    // The registration dialog, sending over `transfer` (which carries the cookies of the update
    // query); shows exactly one outcome message.
    virtual void RunRegistrationDialog(HttpTransfer& transfer) = 0;

    // The save dialog for a PDF document, offering `suggestedName`; asks before an existing file
    // is replaced. The chosen path, or nullopt when the user cancelled. A front end without such
    // a dialog lets nobody choose, which counts as cancelled.
    virtual std::optional<std::filesystem::path> AskSavePdfPath(std::u16string_view suggestedName) {
        (void)suggestedName;
        return std::nullopt;
    }
};

} // namespace korvane
