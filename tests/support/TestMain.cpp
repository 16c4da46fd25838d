// Entry point of the test programs: requests of the tests go straight to 127.0.0.1, whatever
// proxy the environment of the machine running them names.

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    for (const char* variable : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        unsetenv(variable);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
