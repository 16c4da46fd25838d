#pragma once

// The registration form (dialog 129) and its submission to the server's registration script
// over the transfer that has just carried the device's update query: the form holds no login,
// and the server knows the device by the cookies that query left on the transfer.

#include "resources/TemplateDialog.h"

#include <QString>

namespace korvane {

class HttpTransfer;

// The outcome of a submission: 0 when the server answered exactly " Done", -1 when the transfer
// failed, -2 for an answer not 5 bytes long, -3 for any other 5-byte answer.
using RegistrationResult = int;

class CRegDialog : public TemplateDialog {
public:
    explicit CRegDialog(QWidget* parent = nullptr);

    // Loads the (empty) fields into the edits with their maximum lengths, then sets the texts.
    void OnInitDialog();
    // Moves the fields into the edits (false) or the edits into the fields (true).
    void UpdateData(bool saveAndValidate);
    // OK and Enter: TextId 69 while a required field is empty; otherwise submits (when a transfer
    // and a result cell are set) and ends the dialog with OK whatever the outcome.
    void OnOK();
    // Posts the nine fields, each as the upper-case hexadecimal digits of its UTF-8 bytes and a
    // terminating 00, and "lang=en" unless the interface is Japanese; writes the result cell.
    void SubmitRegistration();

    // The fields, named by the form keys they are sent under.
    QString m_strName;
    QString m_strCompany;
    QString m_strAddress1;
    QString m_strAddress2;
    QString m_strPhone;
    QString m_strFax;
    QString m_strEmail;
    HttpTransfer* m_transfer = nullptr;     // borrowed from the caller
    RegistrationResult* m_result = nullptr; // the caller's cell
    QString m_strZip;
    QString m_strDistributor;
};

// Runs the registration dialog over `parent`, sending over `transfer` (borrowed, still open
// afterwards), then shows one outcome message: TextId 47 (error) after Cancel, 46 (information)
// after a registration the server took, 44 (warning) otherwise. UI thread only.
void RunRegistrationDialog(QWidget* parent, HttpTransfer& transfer);

} // namespace korvane
