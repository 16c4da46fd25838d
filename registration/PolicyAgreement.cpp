/*
 * Shows the privacy-policy agreement dialog. Its accept button stays disabled until the policy has
 * been fetched, saved to a private temporary folder and handed to the desktop. FetchPrivacyPolicy
 * downloads the page and its logo while the window keeps painting. SavePolicyAndOpen writes both
 * files and records their folder in a file-wide variable, which PolicyFolder reports and OnAccept
 * deletes. AskPolicyAgreement sets up and runs the dialog and warns the user on any ending but
 * acceptance.
 */
#include "registration/PolicyAgreement.h"

#include "net/Endpoints.h"
#include "net/HttpTransfer.h"
#include "net/Settings.h"
#include "platform/DesktopOpen.h"
#include "registration/DialogSupport.h"
#include "registration/PolicyFolder.h"
#include "text/UiText.h"

#include <QPushButton>
#include <QTextEdit>

#include <string>

namespace korvane {

namespace {

// Empty until a saved policy page has been handed to the desktop.
std::filesystem::path g_policyFolder;

} // namespace

std::filesystem::path PolicyFolder() {
    return g_policyFolder;
}

CAgreeDialog::CAgreeDialog(QWidget* parent)
    : TemplateDialog(*FindDialogTemplate(kPolicyAgreementTemplate), parent) {
    connect(ControlAs<QPushButton>(IDC_VIEW_POLICY), &QPushButton::clicked, this,
            [this] { FetchPrivacyPolicy(); });
    connect(ControlAs<QPushButton>(1), &QPushButton::clicked, this, [this] { OnAccept(); });
    connect(ControlAs<QPushButton>(2), &QPushButton::clicked, this, [this] { reject(); });
}

void CAgreeDialog::OnInitDialog() {
    setWindowTitle(ForDisplay(UiText(72)));
    auto* text = ControlAs<QTextEdit>(IDC_POLICY_TEXT);
    text->setReadOnly(true);
    text->setPlainText(ForDisplay(UiText(76)));
    // Acceptance stays off until SavePolicyAndOpen succeeds.
    Control(1)->setEnabled(false);
    SetControlText(1, UiText(73));
    SetControlText(IDC_VIEW_POLICY, UiText(74));
    SetControlText(2, UiText(75));
}

void CAgreeDialog::FetchPrivacyPolicy() {
    // No proxy on either transfer: the policy site is reached directly.
    HttpTransfer page;
    HttpTransfer logo;
    (void)page.Open();
    (void)logo.Open();
    const std::string pageUrl = EndpointUrl(
        ActiveSettings().policyUrl,
        UiLanguageId() == kJapaneseLanguageId ? kPolicyPageJapanese : kPolicyPageEnglish);
    // The logo's address is resolved against the page's address, not the configured site.
    const std::string logoUrl = EndpointUrl(pageUrl, kPolicyLogo);
    TransferResult pageResult = -1;
    TransferResult logoResult = -1;
    RunWhileBusy(
        [&] {
            page.SetUrl(std::string_view(pageUrl));
            // Both requests run in turn on the one worker; the logo is asked for even when the
            // page failed.
            pageResult = page.Perform();
            logo.SetUrl(std::string_view(logoUrl));
            logoResult = logo.Perform();
        },
        {&page, &logo});

    // The generic message appears only when both transfers fail. If only one fails, the flow goes
    // on to the page's status code.
    if (pageResult != 0 && logoResult != 0) {
        ShowMessageBox(this, UiText(41), MessageIcon::Error);
        return;
    }
    // The logo's status is not looked at: whatever the server sent for it is saved as the logo.
    const long status = page.ResponseCode();
    // A 200 saves and opens the policy, and a 404 has its own message. Any other code, for example
    // 500, is shown as "HTTP Status Code: 500".
    if (status == 200) {
        if (SavePolicyAndOpen(page.Response().text(), logo.Response().text())) {
            Control(1)->setEnabled(true);
        }
    } else if (status == 404) {
        ShowMessageBox(this, UiText(78), MessageIcon::Error);
    } else {
        const std::string text = "HTTP Status Code: " + std::to_string(status);
        // Each byte is widened to one UTF-16 unit, which holds for this ASCII text.
        ShowMessageBox(this, std::u16string(text.begin(), text.end()), MessageIcon::Error);
    }
}

bool CAgreeDialog::SavePolicyAndOpen(std::string_view page, std::string_view logo) {
    // Both the page and the logo must have content before anything is written.
    if (page.empty() || logo.empty()) {
        return false;
    }
    const SavedPolicy saved = SavePolicyFiles(PrivateTempFolder(), page, logo);
    if (!saved.pageSaved) {
        return false;
    }
    // The page must carry the policy marker and the desktop must take it; otherwise the user sees
    // message 77 and acceptance stays off.
    if (HasPolicyMarker(saved.page) && OpenWithDesktop(saved.page)) {
        g_policyFolder = saved.folder;
        return true;
    }
    ShowMessageBox(this, UiText(77), MessageIcon::Error);
    return false;
}

void CAgreeDialog::OnAccept() {
    if (!g_policyFolder.empty()) {
        (void)DeleteFolderTree(g_policyFolder);
    }
    accept();
}

bool AskPolicyAgreement(QWidget* parent) {
    CAgreeDialog dialog(parent);
    // Runs before exec so the title, the texts and the disabled accept button are set before the
    // dialog shows.
    dialog.OnInitDialog();
    if (dialog.exec() == QDialog::Accepted) {
        return true;
    }
    ShowMessageBox(parent, UiText(45), MessageIcon::Warning);
    return false;
}

} // namespace korvane
