#pragma once

// The messages a worker posts to the main window, numbered after the platform's first
// application message as the window has always numbered them, and the ids of the window's
// controls (a worker shows and hides the progress displays by id).

namespace korvane {

inline constexpr unsigned WM_USER = 0x0400;
inline constexpr unsigned WM_UPDATE_FINISHED = WM_USER + 1;  // the worker has finished
inline constexpr unsigned WM_UPDATE_PROGRESS = WM_USER + 2;  // StatusLog or OverallProgress changed
inline constexpr unsigned WM_UPDATER_RELAUNCH = WM_USER + 3; // close, or start the new updater
inline constexpr unsigned WM_FILE_PROGRESS = WM_USER + 4;    // FileProgress changed

// Control ids of dialog 102.
enum MainWindowControl : int {
    IDC_EXIT = 1,
    IDC_START_UPDATE = 1000,
    IDC_STATUS = 1001,
    IDC_SERIAL = 1002,
    IDC_PASSWORD = 1003,
    IDC_NOTIFY = 1006,
    IDC_CHANGE_USER_INFO = 1007,
    IDC_OVERALL_BAR = 1008,
    IDC_OVERALL_TEXT = 1009,
    IDC_DOWNLOAD_MANUAL = 1010,
    IDC_WIFI_SETTINGS = 1012,
    IDC_FILE_BAR = 1045,
    IDC_FILE_TEXT = 1046,
};

} // namespace korvane
