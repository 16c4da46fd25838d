// Entry point of the test programs: requests of the tests go straight to 127.0.0.1, whatever
// proxy the environment or the desktop of the machine running them names.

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
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
