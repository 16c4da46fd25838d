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

// `folder` is the folder's path as listed; `relative` the same below the card's root, walked
// again without following links when a copy is written.
void SpreadInto(const fs::path& folder, const fs::path& cardRoot, const fs::path& relative,
                bool isReportsRoot, const fs::path& master) {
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
            SpreadInto(entry.path(), cardRoot, relative / entry.path().filename(), false, master);
        } else if (!isReportsRoot && fs::is_regular_file(status) &&
                   entry.path().filename() == kStylesheetName) {
            // A failed copy leaves the old file whole; the walk goes on. The master is streamed:
            // its size is whatever the server delivered. The folder is opened afresh without
            // following links: one swapped for a link since it was listed is refused.
            CardFolder target;
            if (target.Open(cardRoot, relative)) {
                (void)CopyFileAtomically(master, target, kStylesheetName);
            }
        }
        // Links are not followed: they could lead off the card or round in a loop.
    }
}

void SpreadMaster(const fs::path& cardRoot, const fs::path& reportsRoot, const fs::path& folder,
                  const fs::path& relative) {
    if (IsDotName(folder)) {
        return;
    }
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) {
        return;
    }
    std::error_code sameError;
    const bool isReportsRoot = fs::equivalent(folder, reportsRoot, sameError) && !sameError;
    SpreadInto(folder, cardRoot, relative, isReportsRoot, reportsRoot / kStylesheetName);
}

} // namespace

void SpreadStylesheet(const fs::path& reportsRoot, const fs::path& folder) {
    // Without a readable master every copy would fail: nothing to walk for.
    if (MasterReadable(reportsRoot / kStylesheetName)) {
        SpreadMaster(folder, reportsRoot, folder, {});
    }
}

void InstallReportStylesheet(const fs::path& cardRoot) {
    const fs::path reportsRoot = cardRoot / "Reports";
    const fs::path master = reportsRoot / kStylesheetName;
    const bool haveMaster = MasterReadable(master);
    if (haveMaster) {
        SpreadMaster(cardRoot, reportsRoot, reportsRoot, "Reports");
    }
    // The device application's report folder exists afterwards in any case; an existing level is
    // fine, a link at any level is neither entered nor written through.
    CardFolder appReports;
    if (appReports.Open(cardRoot, fs::path("AppData") / "QVR" / "Reports", true) && haveMaster) {
        (void)CopyFileAtomically(master, appReports, kStylesheetName);
    }
}

} // namespace korvane
