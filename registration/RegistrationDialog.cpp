/*
 * The registration form is driven by one table, kFields, whose order sets the edits' maximum
 * lengths, the copying between edits and members, the required-field check and the order of the
 * posted parameters. RunRegistrationDialog lends the dialog a transfer and a result cell before
 * exec. OK copies the edits into the members and checks them, then submits and accepts. The caller
 * reads the cell only after exec returns, so the outcome passes back through that shared cell.
 */
#include "registration/RegistrationDialog.h"

#include "net/Endpoints.h"
#include "net/HttpTransfer.h"
#include "net/Settings.h"
#include "registration/DialogSupport.h"
#include "text/ControlText.h"
#include "text/UiText.h"
#include "text/Utf.h"

#include <QLineEdit>
#include <QPushButton>

#include <string>

namespace korvane {

namespace {

// One form entry: the key it is posted under, its edit's control id, its length limit, whether OK
// demands it, and a pointer to the dialog member that holds its text, so one loop serves all nine
// entries.
struct Field {
    const char16_t* key;
    int controlId;
    int maxChars;
    bool required;
    QString CRegDialog::*member;
};

// The form's fields in the order they are sent.
const Field kFields[] = {
    {u"name", 1004, 32, true, &CRegDialog::m_strName},
    {u"company", 1005, 32, true, &CRegDialog::m_strCompany},
    {u"distributor", 1013, 32, true, &CRegDialog::m_strDistributor},
    {u"zip", 1011, 7, false, &CRegDialog::m_strZip},
    {u"address1", 1006, 32, true, &CRegDialog::m_strAddress1},
    {u"address2", 1007, 32, true, &CRegDialog::m_strAddress2},
    {u"phone", 1008, 20, true, &CRegDialog::m_strPhone},
    {u"fax", 1009, 20, true, &CRegDialog::m_strFax},
    {u"email", 1010, 255, true, &CRegDialog::m_strEmail},
};

// Five bytes with a leading space; SubmitRegistration compares the answer's length before its
// text.
constexpr std::string_view kDone = " Done";

} // namespace

CRegDialog::CRegDialog(QWidget* parent)
    : TemplateDialog(*FindDialogTemplate(kRegistrationTemplate), parent) {
    connect(ControlAs<QPushButton>(1), &QPushButton::clicked, this, [this] { OnOK(); });
    connect(ControlAs<QPushButton>(2), &QPushButton::clicked, this, [this] { reject(); });
}

void CRegDialog::OnInitDialog() {
    // The members are still empty here, so this clears the edits before their limits are set.
    UpdateData(false);
    for (const Field& field : kFields) {
        // Longer text can be neither typed nor pasted.
        ControlAs<QLineEdit>(field.controlId)->setMaxLength(field.maxChars);
    }
    setWindowTitle(ForDisplay(UiText(kRegistrationDialogCaption)));
    ApplyControlTexts(kRegistrationDialogTexts, *this);
}

void CRegDialog::UpdateData(bool save) {
    for (const Field& field : kFields) {
        auto* edit = ControlAs<QLineEdit>(field.controlId);
        QString& value = this->*field.member;
        if (save) {
            // The limit is applied again when reading, so the zip member never holds more than 7
            // characters even if an edit returned more.
            value = edit->text().left(field.maxChars);
        } else {
            edit->setText(value.left(field.maxChars));
        }
    }
}

void CRegDialog::OnOK() {
    UpdateData(true);
    for (const Field& field : kFields) {
        // Only the empty text is empty: spaces count as filled.
        if (field.required && (this->*field.member).isEmpty()) {
            ShowMessageBox(this, UiText(69), MessageIcon::None);
            return;
        }
    }
    // Without a transfer or a result cell nothing is sent, yet the dialog still ends with OK.
    if (m_transfer != nullptr && m_result != nullptr) {
        SubmitRegistration();
    }
    accept();
}

void CRegDialog::SubmitRegistration() {
    HttpTransfer& transfer = *m_transfer;
    transfer.SetUrl(std::string_view(EndpointUrl(ActiveSettings().serverUrl, kRegisterScript)));
    UpdateData(true);
    // The transfer still holds the update query (serial number, password): it is not sent again.
    transfer.ClearParams();
    for (const Field& field : kFields) {
        const std::string bytes = Utf16ToUtf8((this->*field.member).toStdU16String());
        // The terminating zero byte is sent too, as 00.
        transfer.AppendEncodedParam(field.key, bytes.c_str(), static_cast<int>(bytes.size() + 1));
    }
    if (UiLanguageId() != kJapaneseLanguageId) {
        transfer.AppendParam(u"lang=en");
    }
    // Starts as a failure code, so a transfer whose Perform never writes it counts as failed.
    TransferResult performed = -1;
    RunWhileBusy([&] { performed = transfer.Perform(); }, {&transfer});

    RegistrationResult result = 0;
    const ResponseBuffer& answer = transfer.Response();
    // The checks run in order: a failed transfer gives -1 whatever the answer holds; for example,
    // a 4-byte answer gives -2 and "Error" gives -3.
    if (performed != 0) {
        result = -1;
    } else if (answer.size() != kDone.size()) {
        result = -2;
    } else if (answer.text() != kDone) {
        result = -3;
    }
    *m_result = result;
}

void RunRegistrationDialog(QWidget* parent, HttpTransfer& transfer) {
    RegistrationResult result = 0;
    CRegDialog dialog(parent);
    dialog.m_transfer = &transfer;
    dialog.m_result = &result;
    dialog.OnInitDialog();
    // Cancel reports an error without looking at the cell; only an accepted dialog reads the
    // result.
    if (dialog.exec() != QDialog::Accepted) {
        ShowMessageBox(parent, UiText(47), MessageIcon::Error);
    } else if (result == 0) {
        ShowMessageBox(parent, UiText(46), MessageIcon::Information);
    } else {
        ShowMessageBox(parent, UiText(44), MessageIcon::Warning);
    }
}

} // namespace korvane
