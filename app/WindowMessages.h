#pragma once

// The messages a worker posts to the main window, numbered after the platform's first
// application message as the window has always numbered them.

namespace korvane {

inline constexpr unsigned WM_USER = 0x0400;
inline constexpr unsigned WM_UPDATE_FINISHED = WM_USER + 1;  // the worker has finished
inline constexpr unsigned WM_UPDATE_PROGRESS = WM_USER + 2;  // StatusLog or OverallProgress changed
inline constexpr unsigned WM_UPDATER_RELAUNCH = WM_USER + 3; // close, or start the new updater
inline constexpr unsigned WM_FILE_PROGRESS = WM_USER + 4;    // FileProgress changed

} // namespace korvane
