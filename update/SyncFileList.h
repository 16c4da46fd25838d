#pragma once

// The second half of an update run: decide for every file of the server's list whether the
// card's copy is current, download the others into place, then finish the run.

#include "app/channel/ProgressChannel.h"
#include "update/protocol/UpdateRecord.h"
#include "update/protocol/VersionFile.h"

#include <filesystem>
#include <vector>

namespace korvane {

class HttpTransfer;

// Brings the card below `cardRoot` up to date with `records` (in list order) over `transfer`,
// which carries the run's cookies, and ends the run: closing request, stylesheet, ver.dat and
// the final message or the relaunch of a newer updater.
void SyncFileList(UpdateJob& job, std::vector<UpdateRecord>& records,
                  const VersionIndex& versionFile, HttpTransfer& transfer,
                  const std::filesystem::path& cardRoot);

} // namespace korvane
