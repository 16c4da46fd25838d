// Entry point of the GUI test programs: one QApplication for all cases, on whatever platform
// QT_QPA_PLATFORM names (the tests run offscreen).

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    for (const char* variable : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        unsetenv(variable);
    }
    // Nor the desktop's proxy settings: GNOME's are read from an empty store, KDE's are not
    // looked for.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    // GUI tests drive the real windows without a display (also when ctest lists the cases).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
