#pragma once

// The update run: what the update worker does with its job.

#include "app/channel/ProgressChannel.h"

namespace korvane {

// Runs one update for the job's device and reports through the job's window; returns 0 when
// the run ended normally.
int RunUpdate(UpdateJob& job);

} // namespace korvane
