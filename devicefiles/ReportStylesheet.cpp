#include "devicefiles/ReportStylesheet.h"

#include "platform/AtomicFile.h"

#include <cstddef>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace korvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStylesheetName = "table.css";

// Whether the master can be copied at all: a readable regular file.
bool MasterReadable(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && std::ifstream(path, std::ios::binary).good();
}

bool IsDotName(const fs::path& folder) {
    const fs::path last = folder.filename();
    return last == "." || last == "..";
}

void SpreadInto(const fs::path& folder, bool isReportsRoot, const fs::path& master) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code statusError;
        const fs::file_status status = entry.symlink_status(statusError);
        if (statusError) {
            continue;
        }
        if (fs::is_directory(status)) {
            SpreadInto(entry.path(), false, master);
        } else if (!isReportsRoot && fs::is_regular_file(status) &&
                   entry.path().filename() == kStylesheetName) {
            // A failed copy leaves the old file whole; the walk goes on. The master is streamed:
            // its size is whatever the server delivered.
            (void)CopyFileAtomically(master, entry.path());
        }
        // Links are not followed: they could lead off the card or round in a loop.
    }
}

void SpreadMaster(const fs::path& reportsRoot, const fs::path& folder) {
    if (IsDotName(folder)) {
        return;
    }
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) {
        return;
    }
    std::error_code sameError;
    const bool isReportsRoot = fs::equivalent(folder, reportsRoot, sameError) && !sameError;
    SpreadInto(folder, isReportsRoot, reportsRoot / kStylesheetName);
}

} // namespace

void SpreadStylesheet(const fs::path& reportsRoot, const fs::path& folder) {
    // Without a readable master every copy would fail: nothing to walk for.
    if (MasterReadable(reportsRoot / kStylesheetName)) {
        SpreadMaster(reportsRoot, folder);
    }
}

void InstallReportStylesheet(const fs::path& cardRoot) {
    const fs::path reportsRoot = cardRoot / "Reports";
    const fs::path master = reportsRoot / kStylesheetName;
    const bool haveMaster = MasterReadable(master);
    if (haveMaster) {
        SpreadMaster(reportsRoot, reportsRoot);
    }
    // The device application's report folder exists afterwards in any case; each level is tried
    // on its own and an existing one is fine.
    const fs::path appReports = cardRoot / "AppData" / "QVR" / "Reports";
    std::error_code ec;
    fs::create_directory(cardRoot / "AppData", ec);
    fs::create_directory(cardRoot / "AppData" / "QVR", ec);
    fs::create_directory(appReports, ec);
    if (haveMaster) {
        (void)CopyFileAtomically(master, appReports / kStylesheetName);
    }
}

} // namespace korvane
