#include "update/SyncFileList.h"

#include "app/channel/WindowMessages.h"
#include "devicefiles/ReportStylesheet.h"
#include "net/Endpoints.h"
#include "net/HttpTransfer.h"
#include "net/Settings.h"
#include "platform/AtomicFile.h"
#include "platform/CardFolder.h"
#include "text/UiText.h"
#include "text/Utf.h"
#include "update/CardPaths.h"
#include "update/FileCheck.h"
#include "update/protocol/FileDigest.h"
#include "update/protocol/UpdateProtocol.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <memory>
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
// own so that receiving does not wait for it. The content is gathered into blocks once, and each
// block serves both the file and the digest; nothing is kept in memory beyond a few blocks.
// The transfer stops as soon as the answer passes the length limit. A staging file that cannot
// be created or written does not stop the transfer: the answer is still judged whole, so that
// what the user is told follows the order of the checks (transfer, length, prefix, folders,
// file).
class DownloadSink : public BodySink {
public:
    DownloadSink(StagingFile& file, const fs::path& stagingPath, std::uint64_t limit)
        : m_file(file), m_stagingPath(stagingPath), m_limit(limit),
          m_digest(std::make_unique<BackgroundMd5>()) {}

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
        if (verdict != DownloadAnswerStatus::Ok || used == size || m_fileFailed) {
            return true; // a wrong prefix is reported once the whole answer is known
        }
        if (!m_file.IsOpen() && !m_file.Open(m_stagingPath)) {
            Fail();
            return true;
        }
        Gather(data + used, size - used);
        return true;
    }

    // Writes what is still gathered; called once the transfer has ended.
    void Finish() {
        if (!m_fileFailed && !m_block.empty()) {
            Pass();
        }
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
    // The digest of the content, still being finished on its own thread.
    std::unique_ptr<BackgroundMd5> TakeDigest() { return std::move(m_digest); }

private:
    // Copies the bytes into the current block, handing each full block on.
    void Gather(const unsigned char* data, std::size_t size) {
        try {
            while (size > 0 && !m_fileFailed) {
                if (m_block.capacity() < BackgroundMd5::kBlock) {
                    m_block = m_digest->TakeBlock();
                }
                const std::size_t taken = std::min(BackgroundMd5::kBlock - m_block.size(), size);
                m_block.insert(m_block.end(), data, data + taken);
                data += taken;
                size -= taken;
                if (m_block.size() == BackgroundMd5::kBlock) {
                    Pass();
                }
            }
        } catch (const std::exception&) {
            Fail(); // no memory for a block: the file is not put in place
        }
    }

    // Writes the current block to the file, then gives it to the digest.
    void Pass() {
        if (!m_file.Write(m_block.data(), m_block.size())) {
            Fail();
            return;
        }
        // A digest that fails leaves the record's own digest, as a digest that cannot be taken.
        (void)m_digest->Add(std::move(m_block));
        m_block = std::vector<unsigned char>();
    }

    void Fail() {
        m_fileFailed = true;
        m_file.Abandon();
        m_block = std::vector<unsigned char>();
    }

    StagingFile& m_file;
    const fs::path& m_stagingPath;
    std::uint64_t m_limit;
    std::uint64_t m_length = 0;
    std::array<unsigned char, 2> m_head{};
    std::size_t m_headSize = 0;
    bool m_overLimit = false;
    bool m_fileFailed = false;
    std::vector<unsigned char> m_block; // content gathered, not yet written
    std::unique_ptr<BackgroundMd5> m_digest;
};

// The digests of files already put in place, finishing on threads of their own while the loop
// goes on to the next files; each record takes the digest of what was written before ver.dat is.
// Only a few are left unfinished at a time, so that their blocks stay few.
class PendingDigests {
public:
    ~PendingDigests() = default;

    void Add(UpdateRecord& record, std::unique_ptr<BackgroundMd5> digest) {
        if (m_pending.size() >= kMaxPending) {
            FinishOldest();
        }
        m_pending.push_back({&record, std::move(digest)});
    }

    void FinishAll() {
        while (!m_pending.empty()) {
            FinishOldest();
        }
    }

private:
    static constexpr std::size_t kMaxPending = 3;

    void FinishOldest() {
        auto& [record, digest] = m_pending.front();
        if (const auto value = digest->Finish()) {
            record->digest = *value;
        }
        m_pending.pop_front();
    }

    std::deque<std::pair<UpdateRecord*, std::unique_ptr<BackgroundMd5>>> m_pending;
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
// puts the file in place at `path`, its folders' flush left to `flushes`; the record takes the
// digest of what was written once `digests` finishes it. On failure the staging file is gone and
// the card is as it was.
std::optional<LoopStop> DownloadFile(UpdateJob& job, HttpTransfer& transfer, UpdateRecord& record,
                                     int number, std::string_view name, const fs::path& path,
                                     const fs::path& stagingPath, std::uint64_t limit,
                                     const fs::path& cardRoot, FolderFlushes& flushes,
                                     PendingDigests& digests) {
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
    // A server that announces no length and closes early leaves libcurl nothing to compare: the
    // content must have the record's size, or the download was cut (or padded) and is discarded.
    if (sink.Length() - 2 != record.size) {
        return LoopStop{true, std::u16string(UiText(56))};
    }
    // The file's folders are made or entered one below the other, never through a link: a
    // folder on the card that is a link is refused like one that cannot be made.
    CardFolder folder;
    if (!folder.Open(cardRoot, CardPathForName(name, {}).value_or(fs::path()).parent_path(),
                     true)) {
        return CannotCreate(number + 1001);
    }
    sink.Finish();
    if (sink.FileFailed()) {
        return CannotCreate(number + 1);
    }
    // The file on the card changes only here, whole: the old content until the rename, the new
    // content after it. The rename is made relative to the opened folder; a link standing at the
    // file's name is replaced as a name, never followed. Its content is flushed before the
    // rename; the folders' entries are flushed with those of the other files, before ver.dat.
    if (!staging.Commit(folder, path.filename(), flushes)) {
        return CannotCreate(number + 1);
    }
    digests.Add(record, sink.TakeDigest());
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
    FolderFlushes flushes; // the folders of the files put in place, flushed once after the loop
    PendingDigests digests;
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
            WaitForAcknowledgement(OverallProgress.ack, AckWait::SpinFirst);
            stop = CannotCreate(number + 1);
        } else {
            const std::u16string wideName = Utf8ToUtf16(*name);
            const bool current = JudgeCurrent(record, checkAhead.Take(i, *path), versionFile);
            // Both separators count, as they do for the file's place on the card.
            const std::size_t slash = wideName.find_last_of(u"\\/");
            const std::u16string baseName =
                slash == std::u16string::npos ? wideName : wideName.substr(slash + 1);
            // The file was examined while the window showed the one before; nothing of this one
            // is shown before the window has answered for that one.
            WaitForAcknowledgement(OverallProgress.ack, AckWait::SpinFirst);
            SetFileLabel(baseName);

            if (current) {
                ++OverallProgress.done;
                FileProgress.totalBytes = 0;
                FileProgress.percent = 0;
                job.window->PostMessage(WM_FILE_PROGRESS, 0);
                PostForAcknowledgement(job, OverallProgress.ack, WM_UPDATE_PROGRESS);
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
                                cardRoot, flushes, digests);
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

    WaitForAcknowledgement(OverallProgress.ack, AckWait::SpinFirst);
    // Nothing more is examined: the files of the card may change again from here on.
    checkAhead.Hold();
    // Every rename of the loop reaches the medium before ver.dat can record its file.
    flushes.FlushAll();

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
    digests.FinishAll();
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
