#pragma once

// Uploading the device's log folder tree to the server, and deleting from the card what the
// server took. The walk shows nothing and returns nothing: a failure only stops the deletions.

#include <filesystem>
#include <string_view>

namespace korvane {

// The device's log folder, in the card's root, and the pattern the update run walks it with.
inline constexpr const char* kLogFolderName = "logs";
inline constexpr std::u16string_view kLogPattern = u"*.*";

// The keep-files flag, process-wide. The update run clears it just before the walk; the walk sets
// it at its first failure (an upload the server did not take, a file or folder that could not be
// removed, no current transfer) and never clears it. While it is set nothing more is deleted.
void ClearKeepFilesFlag();
bool KeepFilesFlag();

// Uploads every file of `folder` and its subfolders whose name matches `pattern` through the
// current transfer, deleting each file right after the server took it and each folder once its
// walk is done, as long as the keep-files flag is clear.
//
// The top folder (the update run passes the card's "logs") gets no directory request; each
// subfolder gets one, with its path below the top folder in "/" form ("2019/05"), before its
// files are uploaded. Files of a folder that the listing returns after a subfolder follow that
// subfolder's walk without a new directory request: the server files an upload under the last
// folder it was told.
//
// An upload counts as taken only when the exchange completed with an HTTP status of 2xx: the
// transfer does not follow redirects, so any other answer means the server stored nothing.
//
// "*.*" and "*" match every name; otherwise "*" and "?" are wildcards, letters compare without
// regard to case. Entries come in the file system's order. The process's current directory is
// never changed. Symbolic links are never followed, neither to folders nor to files: they stay
// where they are, and so does the folder holding them. A missing folder, or one that cannot be
// listed, is skipped without setting the flag (its parent then fails to be removed).
void UploadLogFolder(const std::filesystem::path& folder, std::u16string_view pattern);

} // namespace korvane
