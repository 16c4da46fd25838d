#include "manual/ManualDownload.h"

#include "app/channel/WindowMessages.h"
#include "net/Endpoints.h"
#include "net/HttpTransfer.h"
#include "net/ProxyDiscovery.h"
#include "net/Settings.h"
#include "platform/AtomicFile.h"
#include "platform/DesktopOpen.h"
#include "text/UiText.h"
#include "text/Utf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManualPrefix = "PDF AT: http://";
constexpr std::size_t kAddressStart = 8; // after "PDF AT: "

bool FitsFileName(char16_t c) {
    if (c < 0x20 || c == 0x7F) {
        return false;
    }
    for (char16_t bad : u"/\\:*?\"<>|") {
        if (bad != 0 && c == bad) {
            return false;
        }
    }
    return true;
}

// The document on its way: a file of its own in a folder only the user can enter, removed with
// its folder on every way out.
class PrivateDownloadFile : public BodySink {
public:
    PrivateDownloadFile() = default;
    ~PrivateDownloadFile() override { Remove(); }
    PrivateDownloadFile(const PrivateDownloadFile&) = delete;
    PrivateDownloadFile& operator=(const PrivateDownloadFile&) = delete;

    // Creates the folder and the file; false when either cannot be made.
    bool Create() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) {
            base = "/tmp";
        }
        std::string folder = (base / "korvane-manual-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) { // mode 0700
            return false;
        }
        m_folder = folder;
        m_path = m_folder / "manual.pdf";
        do {
            m_fd =
                ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (m_fd < 0 && errno == EINTR);
        return m_fd >= 0;
    }

    bool Write(const unsigned char* data, std::size_t size) override {
        if (!WriteAll(m_fd, data, size)) {
            m_failed = true;
            return false;
        }
        return true;
    }

    // Closes the file; false when the content may not all have reached it.
    bool Finish() {
        const bool closed = ::close(m_fd) == 0;
        m_fd = -1;
        m_failed = m_failed || !closed;
        return !m_failed;
    }

    const fs::path& Path() const { return m_path; }

private:
    void Remove() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
        if (!m_folder.empty()) {
            std::error_code ec;
            fs::remove_all(m_folder, ec);
            m_folder.clear();
        }
    }

    fs::path m_folder;
    fs::path m_path;
    int m_fd = -1;
    bool m_failed = false;
};

} // namespace

std::optional<ManualAnswer> ParseManualAnswer(std::string_view answer) {
    if (!answer.starts_with(kManualPrefix)) {
        return std::nullopt;
    }
    ManualAnswer result;
    result.address = std::string(answer.substr(kAddressStart));
    // The search starts four bytes before the end: a "/" among the last three bytes is not
    // taken.
    const std::size_t slash = answer.rfind('/', answer.size() - 4);
    const std::u16string name =
        slash == std::string_view::npos ? std::u16string() : Utf8ToUtf16(answer.substr(slash + 1));
    // The name comes from the server: only a plain name is offered, never a path.
    for (char16_t c : name) {
        result.suggestedName += FitsFileName(c) ? c : u'_';
    }
    if (result.suggestedName == u"." || result.suggestedName == u"..") {
        result.suggestedName.clear();
    }
    if (result.suggestedName.size() > kMaxSuggestedNameLength) {
        std::size_t cut = kMaxSuggestedNameLength;
        // Never half a surrogate pair.
        if (result.suggestedName[cut - 1] >= 0xD800 && result.suggestedName[cut - 1] < 0xDC00) {
            --cut;
        }
        result.suggestedName.resize(cut);
    }
    return result;
}

int DownloadManual(UpdateJob& job) {
    HttpTransfer request;
    HttpTransfer document;
    (void)request.Open();
    (void)document.Open();

    if (job.serial.empty() || job.password.empty()) {
        job.window->Tell(UiText(39));
        return 0;
    }
    OverallProgress.done = 0;
    {
        std::lock_guard lock(ChannelLock());
        StatusLog = UiText(40);
    }
    AppendStatus(job, u"");
    if (std::u16string proxy; DiscoverProxy(proxy)) {
        request.SetProxy(proxy);
        document.SetProxy(proxy);
    }

    // The login goes as it stands, not percent-encoded: the server reads it that way.
    request.AppendParam(u"serial=" + job.serial + u"&pwd=" + job.password);
    request.SetUrl(EndpointUrl(ActiveSettings().serverUrl, kManualScript));
    if (request.Perform() != 0) {
        AppendStatus(job, UiText(61));
        job.window->Tell(UiText(41));
        return 0;
    }
    const std::string_view answer = request.Response().text();
    if (answer.size() < 2) {
        AppendStatus(job, UiText(61));
        job.window->Tell(UiText(42));
        return 0;
    }
    AppendStatus(job, UiText(60));
    {
        std::lock_guard lock(ChannelLock());
        OverallProgress.unit = UiText(79);
    }
    const std::optional<ManualAnswer> parsed = ParseManualAnswer(answer);
    // An address the transfer cannot carry is as unusable as no address.
    if (!parsed || parsed->address.size() > HttpTransfer::kMaxUrlBytes) {
        job.window->Tell(UiText(42));
        return 0;
    }
    AppendStatus(job, UiText(67));

    // The document streams to a private file, so a manual of any size costs the same memory.
    PrivateDownloadFile download;
    if (!download.Create()) {
        AppendStatus(job, UiText(61));
        job.window->Tell(UiText(54));
        return 0;
    }
    document.EnableProgress(&ReportKilobyteProgress, &job);
    job.window->ShowControl(IDC_OVERALL_BAR, true);
    job.window->ShowControl(IDC_OVERALL_TEXT, true);
    document.SetBodySink(&download);
    document.SetUrl(std::string_view(parsed->address));
    const TransferResult result = document.Perform();
    document.SetBodySink(nullptr);
    const bool stored = download.Finish();
    if (!stored) {
        // The copy could not be kept: the counterpart of memory running out.
        AppendStatus(job, UiText(61));
        job.window->Tell(UiText(54));
        return 0;
    }
    if (result != 0) {
        AppendStatus(job, UiText(61));
        job.window->Tell(UiText(53));
        return 0;
    }

    const std::optional<fs::path> chosen = job.window->AskSavePdfPath(parsed->suggestedName);
    if (!chosen) {
        return 0;
    }
    // Put in place whole through a staging file beside the target: a failed write never leaves
    // a half-written file where an existing one was.
    if (!CopyFileAtomically(download.Path(), *chosen)) {
        {
            std::lock_guard lock(ChannelLock());
            StatusLog += UiText(61);
        }
        AppendStatus(job, UiText(81));
        job.window->Tell(UiText(68));
        return 0;
    }
    {
        std::lock_guard lock(ChannelLock());
        StatusLog += UiText(60);
    }
    AppendStatus(job, std::u16string(UiText(80)) + chosen->filename().u16string());
    (void)OpenWithDesktop(*chosen);
    return 0;
}

void ManualWorker(UpdateJob* job) {
    std::unique_ptr<UpdateJob> owned(job);
    try {
        (void)DownloadManual(*job);
    } catch (...) {
        // Nothing crosses the thread's edge: a download that could not go on is reported as
        // failed.
        job->window->Tell(UiText(53));
    }
    job->window->PostMessage(WM_UPDATE_FINISHED, 0);
}

} // namespace korvane
