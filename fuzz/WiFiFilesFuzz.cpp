// The Wi-Fi settings file and mac.txt on the card.

#include "fuzz/FuzzFile.h"
#include "wifi/WiFiSettings.h"

#include <cstdio>
#include <cstdlib>

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto settings = fuzz::WriteScratch("wifi/wifisettings.dat", data, size);
    // The same bytes also serve as mac.txt, so one input drives both readers below the scratch
    // folder.
    fuzz::WriteScratch("wifi/mac.txt", data, size);
    const auto root = fuzz::ScratchFolder();
    WiFiSettingsRecord record;
    // Closed by ReadWiFiSettings.
    std::FILE* file = std::fopen(settings.c_str(), "rb");
    const int result = ReadWiFiSettings(file, record);
    // Any input of 284 bytes or more must either parse or fail with -4, whatever its content.
    if (result != 0 && size >= 284 && result != -4) {
        std::abort();
    }
    LoadWiFiSettings(record, "123456789", root);
    if (const auto mac = ReadMacText(root); mac && mac->size() > 19) {
        std::abort();
    }
    return 0;
}
