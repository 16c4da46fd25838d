#include "devicefiles/LogUpload.h"

#include "net/Endpoints.h"
#include "net/HttpTransfer.h"
#include "net/Settings.h"
#include "text/Utf.h"

#include <atomic>
#include <string>
#include <system_error>

namespace korvane {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_keepFiles{false};

void SetKeepFilesFlag() {
    g_keepFiles.store(true);
}

std::string Utf8Of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

char16_t FoldAsciiCase(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// The pattern syntax is the one of the device's own file listings: "*.*" means every name,
// also one without a dot, and letters match either case.
bool MatchesPattern(std::u16string_view name, std::u16string_view pattern) {
    if (pattern == u"*.*" || pattern == u"*") {
        return true;
    }
    constexpr std::size_t kNone = std::u16string_view::npos;
    std::size_t n = 0;
    std::size_t p = 0;
    std::size_t star = kNone; // position of the last "*" seen in the pattern
    std::size_t resume = 0;   // where in the name that "*" would take over next
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == u'?' || FoldAsciiCase(pattern[p]) == FoldAsciiCase(name[n]))) {
            ++p;
            ++n;
        } else if (star != kNone) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') {
        ++p;
    }
    return p == pattern.size();
}

// Tells the server which folder the next uploads belong to. Its answer is of no interest: the
// uploads follow whatever happened to it.
void SendDirectoryRequest(HttpTransfer& transfer, const std::string& value) {
    transfer.ClearParams();
    // The value goes unencoded: the server takes the "/" separators as they are.
    transfer.AppendParam(u"dir=" + Utf8ToUtf16(value));
    transfer.SetUrl(std::string_view(EndpointUrl(ActiveSettings().serverUrl, kLogSetDirScript)));
    (void)transfer.Perform();
}

// True when the server took the file.
bool UploadFile(HttpTransfer& transfer, const fs::path& file) {
    transfer.ClearParams(); // parameters would be sent instead of the form
    const std::string name = Utf8Of(file.filename());
    // The file part carries the file's own name; the "name" part repeats it as text.
    const int filePart = HttpTransfer::AddFormPart("file", FormContent::File, file.string());
    const int namePart = HttpTransfer::AddFormPart("name", FormContent::CopyContents, name);
    transfer.SetUrl(std::string_view(EndpointUrl(ActiveSettings().serverUrl, kLogUploadScript)));
    // Sent even with a part missing: only a request lets go of the form built so far, which the
    // next upload would otherwise extend.
    const TransferResult result = transfer.Perform();
    if (filePart != 0 || namePart != 0 || result != 0) {
        return false;
    }
    // Redirects are not followed, so only a 2xx status means the file reached its place.
    const long status = transfer.ResponseCode();
    return status >= 200 && status < 300;
}

void RemoveUnlessKept(const fs::path& path) {
    if (KeepFilesFlag()) {
        return;
    }
    std::error_code ec;
    // Something that vanished meanwhile was not removed by us either: keep the rest.
    if (!fs::remove(path, ec) || ec) {
        SetKeepFilesFlag();
    }
}

void HandleFile(const fs::path& file) {
    HttpTransfer* transfer = CurrentTransfer();
    if (transfer == nullptr || !UploadFile(*transfer, file)) {
        SetKeepFilesFlag();
    }
    RemoveUnlessKept(file);
}

// Walks one folder. `dirValue` is its path below the top folder in "/" form; the top folder
// itself (isTop) is not announced to the server.
void WalkFolder(const fs::path& folder, bool isTop, const std::string& dirValue,
                std::u16string_view pattern) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        // Not flagged here: the parent's removal fails on what stays behind.
        return;
    }
    if (!isTop) {
        if (HttpTransfer* transfer = CurrentTransfer()) {
            SendDirectoryRequest(*transfer, dirValue);
        }
    }
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const fs::path name = entry.path().filename();
        const std::string nameUtf8 = Utf8Of(name);
        if (!MatchesPattern(Utf8ToUtf16(nameUtf8), pattern)) {
            continue;
        }
        std::error_code statusError;
        const fs::file_status status = entry.symlink_status(statusError);
        if (statusError) {
            continue;
        }
        if (fs::is_directory(status)) {
            // Right away, before the next entry: the server files uploads under the folder it
            // was told last, and so the parent's later files follow without a new request.
            WalkFolder(entry.path(), false, isTop ? nameUtf8 : dirValue + '/' + nameUtf8, pattern);
        } else if (fs::is_regular_file(status)) {
            HandleFile(entry.path());
        }
        // Links are not followed (they could lead off the card or round in a loop), and
        // special files are no logs: both stay.
    }
    RemoveUnlessKept(folder);
}

} // namespace

void ClearKeepFilesFlag() {
    g_keepFiles.store(false);
}

bool KeepFilesFlag() {
    return g_keepFiles.load();
}

void UploadLogFolder(const fs::path& folder, std::u16string_view pattern) {
    const fs::path last = folder.filename();
    if (last == "." || last == "..") {
        return;
    }
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (ec || !fs::is_directory(status)) {
        return;
    }
    WalkFolder(folder, true, std::string(), pattern);
}

} // namespace korvane
