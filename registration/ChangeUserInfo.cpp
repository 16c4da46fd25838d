#include "registration/ChangeUserInfo.h"

#include "app/channel/WindowMessages.h"
#include "net/Endpoints.h"
#include "net/HttpTransfer.h"
#include "net/ProxyDiscovery.h"
#include "net/Settings.h"
#include "registration/DialogSupport.h"
#include "text/UiText.h"
#include "update/protocol/UpdateProtocol.h"

#include <algorithm>
#include <atomic>

namespace korvane {

void ChangeUserInfo(FrontEnd& frontEnd, const UserInfoWindow& window) {
    // One transfer for the whole flow: the registration goes out over it with the cookies the
    // query leaves, and it is closed on every way out.
    HttpTransfer transfer;
    (void)transfer.Open();

    LoginFields fields = window.saveFields();
    if (fields.serial.empty() || fields.password.empty()) {
        frontEnd.Tell(UiText(39));
        return;
    }
    for (int id : {IDC_OVERALL_BAR, IDC_OVERALL_TEXT, IDC_FILE_BAR, IDC_FILE_TEXT}) {
        frontEnd.ShowControl(id, false);
    }
    fields = window.saveFields();

    if (!frontEnd.AskPolicyAgreement()) {
        return; // it has told the user itself
    }
    window.showStatus(UiText(40));

    std::u16string proxy;
    if (DiscoverProxy(proxy)) {
        transfer.SetProxy(proxy);
    }
    // The update query without "batch": this flow never sends it.
    transfer.AppendParam(BuildUpdateRequest(fields.serial, fields.password, fields.notify, false));
    transfer.SetUrl(std::string_view(EndpointUrl(ActiveSettings().serverUrl, kUpdateScript)));
    // No answer the flow reads is longer than the longest file list.
    const std::size_t responseLimit = transfer.ResponseLimit();
    transfer.SetResponseLimit(std::min(responseLimit, kMaxUpdateAnswerBytes));
    TransferResult performed = -1;
    RunWhileBusy([&] { performed = transfer.Perform(); }, {&transfer});
    transfer.SetResponseLimit(responseLimit);
    if (performed != 0 && transfer.ResponseOverLimit()) {
        frontEnd.Tell(UiText(42), MessageIcon::Warning);
        return;
    }
    if (performed != 0) {
        frontEnd.Tell(UiText(41));
        return;
    }

    // Only the first byte counts, and for "C" the first 22; nothing beyond the answer is read.
    const ResponseBuffer& answer = transfer.Response();
    if (answer.size() < 2) {
        frontEnd.Tell(UiText(42));
        return;
    }
    switch (ClassifyUpdateAnswer(answer.data(), answer.size())) {
    case UpdateAnswerKind::ClientUpdate:
        frontEnd.Tell(UiText(70));
        return;
    case UpdateAnswerKind::WrongLogin:
        frontEnd.Tell(UiText(49));
        return;
    case UpdateAnswerKind::RegistrationPending:
        if (frontEnd.ShowMessage(UiText(43), MessageIcon::Question, MessageButtons::YesNo) !=
            MessageResult::Yes) {
            return;
        }
        [[fallthrough]];
    case UpdateAnswerKind::FileList:
    case UpdateAnswerKind::RegistrationRequired:
        frontEnd.RunRegistrationDialog(transfer);
        return;
    case UpdateAnswerKind::Invalid:
        // A "C" without the client-update prefix gets no icon, any other letter a warning.
        frontEnd.Tell(UiText(42),
                      answer.data()[0] == 'C' ? MessageIcon::None : MessageIcon::Warning);
        return;
    }
}

} // namespace korvane
