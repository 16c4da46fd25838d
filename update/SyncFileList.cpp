#include "update/SyncFileList.h"

#include "app/channel/WindowMessages.h"
#include "devicefiles/ReportStylesheet.h"
#include "net/Endpoints.h"
#include "net/HttpTransfer.h"
#include "net/Settings.h"
#include "platform/AtomicFile.h"
#include "text/UiText.h"
#include "text/Utf.h"
#include "update/CardPaths.h"
#include "update/FileCheck.h"
#include "update/protocol/FileDigest.h"
#include "update/protocol/UpdateProtocol.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Where every download streams to before it is checked and put in place.
constexpr std::string_view kDownloadStaging = "download";

void SetFileLabel(std::u16string_view label) {
    std::lock_guard lock(ChannelLock());
    FileProgress.label = label;
}

// One download answer as it arrives: "BF" and the content. The answer is judged by the protocol's
// own rules as it grows; once it has the prefix, the staging file is created at the first byte
// of content and the content streams into it, its digest taken on the way on a thread of its
// own so that receiving does not wait for it; nothing is kept in memory beyond a few blocks.
// The transfer stops as soon as the answer passes the length limit. A staging file that cannot
// be created or written does not stop the transfer: the answer is still judged whole, so that
// what the user is told follows the order of the checks (transfer, length, prefix, folders,
// file).
class DownloadSink : public BodySink {
public:
    DownloadSink(StagingFile& file, const fs::path& stagingPath, std::uint64_t limit)
        : m_file(file), m_stagingPath(stagingPath), m_limit(limit) {}

    bool Write(const unsigned char* data, std::size_t size) override {
        m_length += size;
        std::size_t used = 0;
        while (m_headSize < m_head.size() && used < size) {
            m_head[m_headSize++] = data[used++];
        }
        if (m_length <= m_head.size()) {
            return true; // too short to judge yet
        }
        const DownloadAnswerStatus verdict = Verdict();
        if (verdict == DownloadAnswerStatus::BadLength) {
            m_overLimit = true;
            return false; // above the limit: no need to receive the rest
        }
        if (verdict != DownloadAnswerStatus::Ok || used == size) {
            return true; // a wrong prefix is reported once the whole answer is known
        }
        if (m_fileFailed) {
            return true;
        }
        if ((!m_file.IsOpen() && !m_file.Open(m_stagingPath)) ||
            !m_file.Write(data + used, size - used)) {
            m_fileFailed = true;
            m_file.Abandon();
            return true;
        }
        m_digest.Update(data + used, size - used);
        return true;
    }

    // The protocol's verdict on the answer received so far.
    DownloadAnswerStatus Verdict() const {
        return CheckDownloadAnswer(std::span<const unsigned char>(m_head.data(), m_headSize),
                                   static_cast<std::size_t>(std::min<std::uint64_t>(
                                       m_length, std::numeric_limits<std::size_t>::max())),
                                   static_cast<std::size_t>(std::min<std::uint64_t>(
                                       m_limit, std::numeric_limits<std::size_t>::max())));
    }
    std::uint64_t Length() const { return m_length; }
    // The transfer was stopped here, because the answer grew past the limit.
    bool OverLimit() const { return m_overLimit; }
    // The staging file could not be created, or not all of the content reached it.
    bool FileFailed() const { return m_fileFailed; }
    std::optional<Md5Digest> Digest() { return m_digest.Finish(); }

private:
    StagingFile& m_file;
    const fs::path& m_stagingPath;
    std::uint64_t m_limit;
    std::uint64_t m_length = 0;
    std::array<unsigned char, 2> m_head{};
    std::size_t m_headSize = 0;
    bool m_overLimit = false;
    bool m_fileFailed = false;
    BackgroundMd5 m_digest;
};

bool IsUpdaterRecord(const UpdateRecord& record) {
    const auto name = RecordName(record);
    return name && *name == kUpdaterRecordName;
}

// Whether the running updater differs from the list's copy of it.
bool UpdaterDiffers(const UpdateRecord& record, const fs::path& cardRoot) {
    const fs::path program = cardRoot / kUpdaterProgram;
    if (QueryFileSize(program) != static_cast<std::int64_t>(record.size)) {
        return true; // a missing program counts as different
    }
    Md5Digest digest;
    if (!ComputeFileDigest(program, digest)) {
        return false;
    }
    return digest != record.digest;
}

// What ends the file loop early: the message shown, after a " Error" line in the log when
// `errorLine` is set.
struct LoopStop {
    bool errorLine;
    std::u16string message;
};

// "Cannot create file (number)", after the " Error" line.
LoopStop CannotCreate(long long number) {
    return {true, FormatText(UiText(58), {number})};
}

// Readies the run's transfer for one request to the get script.
void PrepareGet(HttpTransfer& transfer, const std::string& getScript, std::u16string_view param) {
    transfer.ResetResponse();
    transfer.ClearParams();
    transfer.SetUrl(std::string_view(getScript));
    transfer.AppendParam(param);
}

// Downloads record `number` (already announced in the log) into `staging`, checks the answer and
// puts the file in place at `path`; the record then takes the digest of what was written. On
// failure the staging file is gone and the card is as it was.
std::optional<LoopStop> DownloadFile(UpdateJob& job, HttpTransfer& transfer, UpdateRecord& record,
                                     int number, std::string_view name, const fs::path& path,
                                     const fs::path& stagingPath, std::uint64_t limit,
                                     const fs::path& cardRoot) {
    StagingFile staging; // removed when this returns without the commit
    DownloadSink sink(staging, stagingPath, limit);
    transfer.SetBodySink(&sink);
    const TransferResult result = transfer.Perform();
    transfer.SetBodySink(nullptr);
    const DownloadAnswerStatus verdict = sink.Verdict();
    // A transfer that the sink itself stopped failed for the answer's length, judged below; any
    // other failure is the transfer's.
    if (result != 0 && !sink.OverLimit()) {
        return LoopStop{false, std::u16string(UiText(55))};
    }
    if (verdict == DownloadAnswerStatus::BadLength) {
        return LoopStop{false, std::u16string(UiText(56))};
    }
    AppendStatus(job, FormatText(UiText(59), {static_cast<long long>(sink.Length() - 2)}));
    if (verdict == DownloadAnswerStatus::BadPrefix) {
        return LoopStop{true, std::u16string(UiText(57))};
    }
    if (CreateParentDirectories(name, cardRoot) != 0) {
        return CannotCreate(number + 1001);
    }
    if (sink.FileFailed()) {
        return CannotCreate(number + 1);
    }
    // The file on the card changes only here, whole: the old content until the rename, the new
    // content after it.
    if (!staging.Commit(path)) {
        return CannotCreate(number + 1);
    }
    if (const auto digest = sink.Digest()) {
        record.digest = *digest;
    }
    return std::nullopt;
}

} // namespace

void SyncFileList(UpdateJob& job, std::vector<UpdateRecord>& records,
                  const VersionIndex& versionFile, HttpTransfer& transfer,
                  const fs::path& cardRoot) {
    const std::string getScript = EndpointUrl(ActiveSettings().serverUrl, kGetScript);
    bool selfUpdate = false;
    bool stylesheetSeen = false;
    int downloaded = 0;
    bool stopped = false; // a download failed and ended the loop early

    // Self-update: when the running updater differs from the list's copy, only that copy is
    // fetched now; the relaunched updater handles the rest. The relaunched updater itself never
    // starts another round: where its swap could not make it the card's "korvane.exe" (or the
    // server's copy does not match its own record), its record is handled like any other file.
    const auto updater = std::find_if(records.begin(), records.end(), IsUpdaterRecord);
    if (updater != records.end() && job.afterSwap == 0 && UpdaterDiffers(*updater, cardRoot)) {
        std::error_code ec;
        fs::remove(*CardPathForName(kUpdaterRecordName, cardRoot), ec);
        selfUpdate = true;
        AppendStatus(job, UiText(52));
        if (versionFile.IsPresent()) {
            // The files this run does not handle keep their old ver.dat entries.
            for (auto it = records.begin(); it != records.end(); ++it) {
                const auto name = RecordName(*it);
                if (it == updater || !name) {
                    continue;
                }
                if (const UpdateRecord* installed = FindVersionRecord(versionFile, *name)) {
                    *it = *installed;
                }
            }
        }
    }

    std::uint64_t limit = 0; // the largest size plus 2, without 32-bit wrap-around
    for (const UpdateRecord& record : records) {
        limit = std::max<std::uint64_t>(limit, std::uint64_t{record.size} + 2);
    }

    // The next files are examined on other threads while this one is shown; in self-update mode
    // only one file is examined at all.
    FileCheckAhead checkAhead(records, versionFile, cardRoot,
                              selfUpdate ? 0 : FileCheckAhead::DefaultThreads());
    const fs::path stagingPath = StagingPathFor(cardRoot / fs::path(std::string(kDownloadStaging)));
    for (std::size_t i = 0; i < records.size(); ++i) {
        UpdateRecord& record = records[i];
        if (selfUpdate && !IsUpdaterRecord(record)) {
            continue;
        }
        const int number = static_cast<int>(i);
        const auto name = RecordName(record);
        const auto path = name ? CardPathForName(*name, cardRoot) : std::nullopt;
        std::optional<LoopStop> stop;
        if (!path) {
            // A name that could leave the card, or that names the updater's own files, is never
            // examined or written: refused as a file that cannot be created.
            stop = CannotCreate(number + 1);
        } else {
            const std::u16string wideName = Utf8ToUtf16(*name);
            const bool current = JudgeCurrent(record, checkAhead.Take(i, *path), versionFile);
            // Both separators count, as they do for the file's place on the card.
            const std::size_t slash = wideName.find_last_of(u"\\/");
            const std::u16string baseName =
                slash == std::u16string::npos ? wideName : wideName.substr(slash + 1);
            SetFileLabel(baseName);

            if (current) {
                ++OverallProgress.done;
                FileProgress.totalBytes = 0;
                FileProgress.percent = 0;
                job.window->PostMessage(WM_FILE_PROGRESS, 0);
                PostAndWait(job, OverallProgress.ack, WM_UPDATE_PROGRESS, AckWait::SpinFirst);
                continue;
            }

            if (baseName == u"table.css") {
                stylesheetSeen = true;
            }
            ++downloaded;
            // The card changes now: nothing examined before may decide a later file.
            checkAhead.Hold();
            PrepareGet(transfer, getScript, BuildDownloadRequest(number));
            FileProgress.totalBytes = record.size;
            FileProgress.percent = 0;
            AppendStatus(job, std::u16string(UiText(65)) + wideName + u"\r\n ");
            stop = DownloadFile(job, transfer, record, number, *name, *path, stagingPath, limit,
                                cardRoot);
        }
        if (stop) {
            if (stop->errorLine) {
                AppendStatus(job, UiText(61));
            }
            job.window->Tell(stop->message);
            stopped = true;
            break;
        }
        checkAhead.Resume();
        SetFileLabel(u"");
        FileProgress.totalBytes = 0;
        FileProgress.percent = 0;
        job.window->PostMessage(WM_FILE_PROGRESS, 0);
        ++OverallProgress.done;
        AppendStatus(job, UiText(60));
        if (selfUpdate) {
            break; // the updater's own record was all this run had to fetch
        }
    }

    // Nothing more is examined: the files of the card may change again from here on.
    checkAhead.Hold();

    PrepareGet(transfer, getScript, ClosingRequest());
    (void)transfer.Perform();

    if (stylesheetSeen) {
        InstallReportStylesheet(cardRoot);
    }
    if (stopped) {
        job.window->Tell(UiText(62), MessageIcon::Warning);
        return;
    }
    SetFileLabel(u"");
    job.window->PostMessage(WM_FILE_PROGRESS, 0);
    job.window->ShowControl(IDC_FILE_BAR, false);
    job.window->ShowControl(IDC_FILE_TEXT, false);
    if (downloaded == 0) {
        if (job.batch == 0) {
            {
                std::lock_guard lock(ChannelLock());
                StatusLog += u"  * ";
            }
            AppendStatus(job, UiText(50));
            job.window->Tell(UiText(50), MessageIcon::Information);
        }
        return;
    }
    // Without a new ver.dat the next run decides again for every file, but this run did not
    // record what it installed: it failed, and a newer updater is not started.
    if (!WriteVersionFile(cardRoot / kVersionFileName, records)) {
        job.window->Tell(UiText(62), MessageIcon::Warning);
        return;
    }
    if (selfUpdate) {
        job.window->PostMessage(WM_UPDATER_RELAUNCH, 2);
    } else if (job.batch == 0) {
        job.window->Tell(UiText(64), MessageIcon::Information);
    }
}

} // namespace korvane
