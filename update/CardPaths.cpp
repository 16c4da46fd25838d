#include "update/CardPaths.h"

#include "platform/AtomicFile.h"
#include "platform/CardFolder.h"
#include "platform/CardLock.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace korvane {

namespace fs = std::filesystem;

namespace {

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

std::vector<std::string_view> Components(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || IsSeparator(name[i])) {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

fs::path PathFromUtf8(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::optional<fs::path> CardPathForName(std::string_view name, const fs::path& cardRoot) {
    const std::vector<std::string_view> parts = Components(name);
    for (std::string_view part : parts) {
        // The card's file systems drop a trailing dot or space when they look a name up, so
        // "korvane.exe." would reach the updater itself: such names are refused too.
        if (part.empty() || part == "." || part == ".." ||
            part.find(':') != std::string_view::npos || part.find('\0') != std::string_view::npos ||
            part.back() == '.' || part.back() == ' ') {
            return std::nullopt;
        }
    }
    // The updater's own staging files are swept away by every run; no list file may be one, nor
    // lie in a folder named like one, which would stand where a staging file must be created
    // (ver.dat's, the new updater's) and which the sweep, removing only files, leaves in place.
    if (std::any_of(parts.begin(), parts.end(), [](std::string_view part) {
            // Card file systems ignore case: ".KORVANE-PART" is the same name.
            const std::string_view suffix(kStagingSuffix);
            return part.size() >= suffix.size() &&
                   EqualsIgnoringCase(part.substr(part.size() - suffix.size()), suffix);
        })) {
        return std::nullopt;
    }
    if (parts.size() == 1) {
        for (std::string_view program :
             {kUpdaterProgram, kNewUpdaterProgram, kOldUpdaterProgram, kCardLockFileName}) {
            if (EqualsIgnoringCase(parts[0], program)) {
                return std::nullopt;
            }
        }
    }
    fs::path path = cardRoot;
    for (std::string_view part : parts) {
        path /= PathFromUtf8(part);
    }
    return path;
}

namespace {

bool IsStagingName(const fs::path& file) {
    const std::string_view suffix = kStagingSuffix;
    const std::u8string name = file.filename().u8string();
    return name.size() > suffix.size() &&
           std::equal(suffix.rbegin(), suffix.rend(), name.rbegin(),
                      [](char a, char8_t b) { return static_cast<char8_t>(a) == b; });
}

// Removes the staging files in `relative` below the card's root, and in its subfolders when
// `recursive`. A folder that is a link is not entered; a link named like a staging file is removed
// as a name, never what it points to.
void RemoveStagingFilesIn(const fs::path& cardRoot, const fs::path& relative, bool recursive) {
    CardFolder folder;
    if (!folder.Open(cardRoot, relative)) {
        return;
    }
    std::error_code ec;
    const fs::path listed = (cardRoot.empty() ? fs::path(".") : cardRoot) / relative;
    for (auto it = fs::directory_iterator(listed, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code kind;
        const fs::file_status status = it->symlink_status(kind);
        if (kind) {
            continue;
        }
        const fs::path name = it->path().filename();
        if (fs::is_directory(status)) {
            if (recursive) {
                RemoveStagingFilesIn(cardRoot, relative / name, true);
            }
        } else if ((fs::is_regular_file(status) || fs::is_symlink(status)) && IsStagingName(name)) {
            (void)folder.RemoveEntry(name);
        }
    }
}

} // namespace

void RemoveLeftoverStagingFiles(const fs::path& cardRoot) {
    // Where the updater stages whole files: downloads, ver.dat and the new updater in the root,
    // the stylesheet copies beside each table.css, the Wi-Fi settings in their folder.
    RemoveStagingFilesIn(cardRoot, {}, false);
    RemoveStagingFilesIn(cardRoot, "Reports", true);
    RemoveStagingFilesIn(cardRoot, fs::path("AppData") / "QVR" / "Reports", false);
    RemoveStagingFilesIn(cardRoot, "wifi", false);
}

} // namespace korvane
