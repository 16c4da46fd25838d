#include "update/UpdateRun.h"

#include "app/channel/WindowMessages.h"
#include "devicefiles/LogUpload.h"
#include "net/Endpoints.h"
#include "net/HttpTransfer.h"
#include "net/ProxyDiscovery.h"
#include "net/Settings.h"
#include "platform/AtomicFile.h"
#include "platform/CardLock.h"
#include "text/UiText.h"
#include "update/CardPaths.h"
#include "update/SyncFileList.h"
#include "update/protocol/UpdateProtocol.h"
#include "update/protocol/VersionFile.h"

#include <filesystem>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Reads ver.dat on a thread of its own while the run waits for the server; Take waits for it
// (and reads it itself when no thread could be started).
class VersionFileReader {
public:
    explicit VersionFileReader(std::filesystem::path path) : m_path(std::move(path)) {
        try {
            m_index = std::async(std::launch::async, &VersionIndex::Load, m_path);
        } catch (const std::system_error&) {
            // No thread: Take reads it.
        }
    }

    VersionIndex Take() { return m_index.valid() ? m_index.get() : VersionIndex::Load(m_path); }

private:
    std::filesystem::path m_path;
    std::future<VersionIndex> m_index; // its destructor waits for a read still running
};

// The longest updater program a client-update answer may deliver.
constexpr std::size_t kMaxClientProgramBytes = 512u << 20;

void ShowProgressControls(UpdateJob& job, bool show) {
    for (int id : {IDC_OVERALL_BAR, IDC_OVERALL_TEXT, IDC_FILE_BAR, IDC_FILE_TEXT}) {
        job.window->ShowControl(id, show);
    }
}

// Streams a new updater program into its staging file (when there is one: without it the
// answer is only counted, so that a failed transfer still reads as one).
class ProgramSink : public BodySink {
public:
    explicit ProgramSink(StagingFile& file) : m_file(file) {}
    bool Write(const unsigned char* data, std::size_t size) override {
        m_length += size;
        if (m_length > kMaxClientProgramBytes) {
            m_tooLong = true;
            return false;
        }
        if (m_file.IsOpen() && !m_file.Write(data, size)) {
            m_writeFailed = true;
            return false;
        }
        return true;
    }
    bool TooLong() const { return m_tooLong; }
    bool WriteFailed() const { return m_writeFailed; }

private:
    StagingFile& m_file;
    std::size_t m_length = 0;
    bool m_tooLong = false;
    bool m_writeFailed = false;
};

void CannotCreateProgram(UpdateJob& job) {
    AppendStatus(job, UiText(61));
    // The number has no file index to show here.
    job.window->Tell(FormatText(UiText(58), {0LL}));
}

// The client-update branch: download the new updater into "new_korvane.exe" and ask the window
// to start it.
void DownloadClientUpdate(UpdateJob& job, HttpTransfer& transfer, const std::string& url,
                          const fs::path& cardRoot) {
    AppendStatus(job, UiText(52));
    const fs::path target = cardRoot / kNewUpdaterProgram;
    // The program streams straight to the card; nothing but the staging file is touched until
    // the whole program has arrived.
    StagingFile staging;
    const bool created = staging.Open(StagingPathFor(target));
    ProgramSink sink(staging);
    transfer.EnableProgress(&ReportKilobyteProgress, &job);
    transfer.SetBodySink(&sink);
    transfer.SetUrl(std::string_view(url));
    const TransferResult result = transfer.Perform();
    transfer.SetBodySink(nullptr);
    if ((result != 0 && !sink.WriteFailed()) || sink.TooLong()) {
        staging.Abandon();
        AppendStatus(job, UiText(61));
        job.window->Tell(UiText(53));
        return;
    }
    if (!created || sink.WriteFailed() || !staging.Commit(target)) {
        staging.Abandon();
        CannotCreateProgram(job);
        return;
    }
    AppendStatus(job, UiText(60));
    job.window->PostMessage(WM_UPDATER_RELAUNCH, 1);
}

} // namespace

int RunUpdate(UpdateJob& job) {
    const fs::path cardRoot; // the current directory is the card's root
    const std::string& server = ActiveSettings().serverUrl;
    HttpTransfer mainTransfer;
    HttpTransfer clientTransfer;
    (void)mainTransfer.Open();
    (void)clientTransfer.Open();

    if (job.serial.empty() || job.password.empty()) {
        job.window->Tell(UiText(39));
        return 0;
    }
    // Two updaters on one card would share their staging files and could put each other's
    // downloads in place: the card is held for the whole run, and a second run changes nothing.
    CardLock cardLock;
    switch (cardLock.TryLock(cardRoot)) {
    case CardLockResult::Locked:
        break;
    case CardLockResult::Busy:
        job.window->Tell(UiText(82));
        return 0;
    case CardLockResult::Failed:
        job.window->Tell(UiText(62), MessageIcon::Warning);
        return 0;
    }
    // A run killed while it wrote leaves its staging files behind; they are never completed.
    RemoveLeftoverStagingFiles(cardRoot);

    ShowProgressControls(job, false);
    {
        std::lock_guard lock(ChannelLock());
        OverallProgress.unit = UiText(71);
        StatusLog = UiText(40);
    }
    OverallProgress.done = 0;
    AppendStatus(job, u"");
    if (std::u16string proxy; DiscoverProxy(proxy)) {
        mainTransfer.SetProxy(proxy);
        clientTransfer.SetProxy(proxy);
    }

    mainTransfer.AppendParam(
        BuildUpdateRequest(job.serial, job.password, job.notify != 0, job.batch != 0));
    mainTransfer.SetUrl(EndpointUrl(server, kUpdateScript));
    const std::size_t responseLimit = mainTransfer.ResponseLimit();
    mainTransfer.SetResponseLimit(kMaxUpdateAnswerBytes);
    // ver.dat is read while the server answers: only this run writes it (the card is locked),
    // and a card of many files holds a large one.
    VersionFileReader versionFileReader(cardRoot / kVersionFileName);
    const TransferResult result = mainTransfer.Perform();
    mainTransfer.SetResponseLimit(responseLimit);
    if (result != 0 && mainTransfer.ResponseOverLimit()) {
        // Longer than any file list can be: an invalid answer, read no further.
        mainTransfer.ResetResponse();
        AppendStatus(job, UiText(61));
        job.window->Tell(UiText(42));
        return 0;
    }
    if (result != 0) {
        AppendStatus(job, UiText(61));
        job.window->Tell(UiText(41));
        return 0;
    }
    // The answer stays in the transfer's buffer until its next request (the next Perform
    // empties it first); everything taken from it is taken before then.
    const ResponseBuffer& answer = mainTransfer.Response();
    if (answer.size() < 2) {
        AppendStatus(job, UiText(61));
        job.window->Tell(UiText(42));
        return 0;
    }
    AppendStatus(job, UiText(60));

    UpdateAnswerKind kind = ClassifyUpdateAnswer(answer.data(), answer.size());
    if (kind == UpdateAnswerKind::Invalid && answer.data()[0] == 'C') {
        // "C" without the exact client-update prefix: no status line, a plain message.
        job.window->Tell(UiText(42));
        return 0;
    }
    switch (kind) {
    case UpdateAnswerKind::ClientUpdate:
        DownloadClientUpdate(job, clientTransfer, ClientUpdateUrl(answer.data(), answer.size()),
                             cardRoot);
        return 0;
    case UpdateAnswerKind::WrongLogin:
        job.window->Tell(UiText(49));
        return 0;
    case UpdateAnswerKind::RegistrationPending:
        if (job.window->ShowMessage(UiText(43), MessageIcon::Question, MessageButtons::YesNo) !=
            MessageResult::Yes) {
            return 0;
        }
        [[fallthrough]];
    case UpdateAnswerKind::RegistrationRequired:
        if (job.window->AskPolicyAgreement()) {
            job.window->RunRegistrationDialog(mainTransfer);
        }
        return 0;
    case UpdateAnswerKind::FileList:
        break;
    case UpdateAnswerKind::Invalid:
        AppendStatus(job, UiText(61));
        job.window->Tell(UiText(42), MessageIcon::Warning);
        return 0;
    }

    ParsedFileList list = ParseFileList(answer.data(), answer.size());
    mainTransfer.ResetResponse();
    switch (list.status) {
    case FileListStatus::TooShort:
        job.window->Tell(UiText(42), MessageIcon::Warning);
        return 0;
    case FileListStatus::WrongLength:
        job.window->Tell(FormatText(u"%s (#2)", {UiText(42)}), MessageIcon::Warning);
        return 0;
    case FileListStatus::NoMemory:
        job.window->Tell(u"Internal Error #1");
        return 1;
    case FileListStatus::Ok:
        break;
    }
    OverallProgress.total = static_cast<std::int32_t>(list.records.size());

    // The device's logs go up first, over the run's own transfer and cookies.
    SetCurrentTransfer(&mainTransfer);
    ClearKeepFilesFlag();
    UploadLogFolder(cardRoot / kLogFolderName, kLogPattern);

    const VersionIndex versionFile = versionFileReader.Take();
    mainTransfer.EnableProgress(&ReportFilePercent, &job);
    ShowProgressControls(job, true);
    SyncFileList(job, list.records, versionFile, mainTransfer, cardRoot);
    SetCurrentTransfer(nullptr);
    return 0;
}

} // namespace korvane
