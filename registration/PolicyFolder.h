#pragma once

// The folder the privacy-policy page and its logo are saved in before the browser shows them.
// It lies in a folder private to the user (never the shared temporary folder, where another
// local user could create it first or put a symbolic link in its place), keeps the same name in
// every run, and nothing here ever follows a symbolic link.

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

// The policy folder's name: "VORANEX_" + product name + "_" + version.
std::string PolicyFolderName();

// The user's private folder for temporary files: $XDG_RUNTIME_DIR when it is a folder of the
// user's own that no one else may write to, else the folder "korvane" in the user's cache folder
// ($XDG_CACHE_HOME, else ~/.cache), created 0700. Empty when neither can be had.
std::filesystem::path PrivateTempFolder();

// Where the files went.
struct SavedPolicy {
    bool pageSaved = false;       // false: nothing usable was written
    std::filesystem::path folder; // the policy folder, ending in a separator
    std::filesystem::path page;   // folder + "privacy_policy.html"
};

// Creates (or reuses) the policy folder below `privateFolder` with mode 0700, refusing one that
// is not a real folder owned by the user, then writes the page as "privacy_policy.html" and the
// logo as "qx-logo/qx-logo_QX_0.6.png". Files are created without following symbolic links (a
// link found in a file's place is replaced, never written through). A logo that cannot be written
// is skipped.
SavedPolicy SavePolicyFiles(const std::filesystem::path& privateFolder, std::string_view page,
                            std::string_view logo);

// True when the file holds the policy marker within one line; a line longer than 8191 bytes is
// searched in parts of at most 8191 bytes, each by itself. False when it cannot be read.
bool HasPolicyMarker(const std::filesystem::path& file);

// Deletes the folder and everything in it, depth first. A symbolic link is removed itself, never
// what it points to, and nothing outside the folder is touched (a folder that is itself a link is
// refused). False when the folder cannot be listed or a file in it cannot be deleted (the listing
// stops there); a folder that cannot be removed at the end is not looked at.
bool DeleteFolderTree(const std::filesystem::path& folder);

} // namespace korvane
