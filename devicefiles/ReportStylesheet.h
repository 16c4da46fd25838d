#pragma once

// Spreading the report stylesheet that an update delivered as "Reports/table.css" to the report
// folders of the card. Everything here is silent: a failure skips one copy and the rest goes on.

#include <filesystem>

namespace korvane {

// Copies the master "Reports/table.css" below `cardRoot` (empty: the current directory) onto
// every file named exactly "table.css" in the subfolders of "Reports", then creates
// "AppData/QVR/Reports" (each level, whether or not the others could be) and puts a copy there,
// replacing an existing one. The master itself is never written. Each copy goes to a staging
// file beside its target and is renamed over it, so a crash leaves the old or the new file.
void InstallReportStylesheet(const std::filesystem::path& cardRoot = {});

// Walks `folder` and its subfolders and copies "`reportsRoot`/table.css" onto each "table.css"
// found there (names compare case-sensitively); no copy is made where there was none, and the
// files of `reportsRoot` itself are left alone. Symbolic links are not followed. The process's
// current directory is never changed.
void SpreadStylesheet(const std::filesystem::path& reportsRoot,
                      const std::filesystem::path& folder);

} // namespace korvane
