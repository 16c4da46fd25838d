// The updater's entry point. The main window arrives with the program's window code; until then
// the program reports its language and the server it would talk to.

#include "net/Settings.h"
#include "text/ControlText.h"
#include "text/UiText.h"
#include "text/Utf.h"

#include <cstdio>

int main() {
    using namespace korvane;
    ChooseUiLanguageFromSystem();
    const Settings settings = LoadSettings();
    const std::u16string caption =
        FormatText(UiText(kMainWindowCaption), {kProductName, kProductVersion});
    std::printf("%s\n", Utf16ToUtf8(caption).c_str());
    std::printf("language id: %u\n", static_cast<unsigned>(UiLanguageId()));
    std::printf("server:      %s\n", settings.serverUrl.c_str());
    std::printf("policy site: %s\n", settings.policyUrl.c_str());
    return 0;
}
