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

// One download answer as it arrives: "BF" and the content. The content streams into the staging
// file and its digest is taken on the way, on a thread of its own so that receiving does not
// wait for it; nothing is kept in memory beyond a few blocks. The transfer stops as soon
// as the answer passes the length limit.
class DownloadSink : public BodySink {
public:
    DownloadSink(StagingFile& file, std::uint64_t limit) : m_file(file), m_limit(limit) {}

    bool Write(const unsigned char* data, std::size_t size) override {
        m_length += size;
        if (m_length > m_limit) {
            m_overLimit = true;
            return false;
        }
        std::size_t used = 0;
        while (m_headSize < m_head.size() && used < size) {
            m_head[m_headSize++] = data[used++];
        }
        if (m_headSize < m_head.size() || !HasPrefix()) {
            return true; // a wrong prefix is judged once the whole answer is known
        }
        if (used < size) {
            if (!m_file.Write(data + used, size - used)) {
                m_writeFailed = true;
                return false;
            }
            m_digest.Update(data + used, size - used);
        }
        return true;
    }

    bool HasPrefix() const { return m_headSize == 2 && m_head[0] == 'B' && m_head[1] == 'F'; }
    std::uint64_t Length() const { return m_length; }
    bool OverLimit() const { return m_overLimit; }
    bool WriteFailed() const { return m_writeFailed; }
    std::optional<Md5Digest> Digest() { return m_digest.Finish(); }

private:
    StagingFile& m_file;
    std::uint64_t m_limit;
    std::uint64_t m_length = 0;
    std::array<unsigned char, 2> m_head{};
    std::size_t m_headSize = 0;
    bool m_overLimit = false;
    bool m_writeFailed = false;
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
    if (!staging.Open(stagingPath)) {
        return CannotCreate(number + 1);
    }
    DownloadSink sink(staging, limit);
    transfer.SetBodySink(&sink);
    const TransferResult result = transfer.Perform();
    transfer.SetBodySink(nullptr);
    if (sink.OverLimit()) {
        return LoopStop{false, std::u16string(UiText(56))};
    }
    if (sink.WriteFailed()) {
        return CannotCreate(number + 1);
    }
    if (result != 0) {
        return LoopStop{false, std::u16string(UiText(55))};
    }
    if (sink.Length() < 3) {
        return LoopStop{false, std::u16string(UiText(56))};
    }
    AppendStatus(job, FormatText(UiText(59), {static_cast<long long>(sink.Length() - 2)}));
    if (!sink.HasPrefix()) {
        return LoopStop{true, std::u16string(UiText(57))};
    }
    if (CreateParentDirectories(name, cardRoot) != 0) {
        return CannotCreate(number + 1001);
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
    // fetched now; the relaunched updater handles the rest.
    const auto updater = std::find_if(records.begin(), records.end(), IsUpdaterRecord);
    if (updater != records.end() && UpdaterDiffers(*updater, cardRoot)) {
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
    // Without a new ver.dat the next run decides again for every file: nothing is lost.
    (void)WriteVersionFile(cardRoot / kVersionFileName, records);
    if (selfUpdate) {
        job.window->PostMessage(WM_UPDATER_RELAUNCH, 2);
    } else if (job.batch == 0) {
        job.window->Tell(UiText(64), MessageIcon::Information);
    }
}

} // namespace korvane
