#pragma once

// The privacy-policy agreement (dialog 131): "Accept" becomes usable only once the genuine
// policy page has been fetched, saved and handed to the browser.

#include "resources/TemplateDialog.h"

#include <filesystem>
#include <string_view>

namespace korvane {

inline constexpr int IDC_POLICY_TEXT = 1029;
inline constexpr int IDC_VIEW_POLICY = 1047;

// The policy folder last opened in the browser (ending in a separator); empty until then. Accept
// deletes it. Used on the UI thread only.
std::filesystem::path PolicyFolder();

class CAgreeDialog : public TemplateDialog {
public:
    explicit CAgreeDialog(QWidget* parent = nullptr);

    // Sets the texts, makes the instructions read-only and disables Accept.
    void OnInitDialog();

    // "View Privacy Policy": downloads the page and its logo from the policy site, without a
    // proxy and without following redirects, and enables Accept when the page was shown.
    void FetchPrivacyPolicy();

    // Saves the page and the logo in the policy folder and opens the page with the desktop's
    // browser; true when the page was saved, found genuine and handed over. Shows TextId 77 when
    // the saved page lacks the marker or could not be handed over.
    bool SavePolicyAndOpen(std::string_view page, std::string_view logo);

    // "Accept": deletes the policy folder (whatever the outcome) and ends the dialog with OK.
    void OnAccept();
};

// Runs the agreement dialog over `parent`; true when the user accepted. Otherwise shows TextId 45
// with a warning icon and returns false. UI thread only.
bool AskPolicyAgreement(QWidget* parent);

} // namespace korvane
