// pass.ini on the card and the user's korvane.ini.

#include "app/PassIni.h"
#include "fuzz/FuzzFile.h"
#include "net/Settings.h"

#include <cstdlib>

using namespace korvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The settings come from the file alone.
    for (const char* name : {"KORVANE_SERVER_URL", "KORVANE_POLICY_URL", "KORVANE_PUBLISHER_CERT",
                             "KORVANE_CONNECT_TIMEOUT", "KORVANE_STALL_LIMIT"}) {
        ::unsetenv(name);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const PassIniValues values = ParsePassIni(content);
    if ((values.serial && values.serial->size() > kSerialBytes) ||
        (values.password && values.password->size() > kPasswordBytes)) {
        std::abort();
    }
    const Settings settings = LoadSettings(fuzz::WriteScratch("korvane.ini", data, size));
    // The certificate file is never a relative path (one that could lie on the card).
    if (!settings.publisherCert.empty() &&
        !std::filesystem::path(settings.publisherCert).is_absolute()) {
        std::abort();
    }
    return 0;
}
