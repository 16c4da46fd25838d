// Runs one manual download against a server and prints the process's peak resident memory in
// KiB (VmHWM). The save dialog is answered with the path given; every progress message is
// acknowledged at once, as a window that shows it would.
//
//   korvane-manual-memory SERVER_URL SERIAL PASSWORD SAVE_PATH

#include "app/channel/ProgressChannel.h"
#include "app/channel/WindowMessages.h"
#include "manual/ManualDownload.h"
#include "net/Settings.h"
#include "platform/DesktopOpen.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class BenchFrontEnd : public korvane::FrontEnd {
public:
    explicit BenchFrontEnd(std::filesystem::path saveAs) : m_saveAs(std::move(saveAs)) {}
    void PostMessage(unsigned message, int) override {
        if (message == korvane::WM_UPDATE_PROGRESS) {
            korvane::Acknowledge(korvane::OverallProgress.ack);
        } else if (message == korvane::WM_FILE_PROGRESS) {
            korvane::Acknowledge(korvane::FileProgress.ack);
        }
    }
    korvane::MessageResult ShowMessage(std::u16string_view, korvane::MessageIcon,
                                       korvane::MessageButtons) override {
        failed = true;
        return korvane::MessageResult::Ok;
    }
    void ShowControl(int, bool) override {}
    bool AskPolicyAgreement() override { return false; }
    void RunRegistrationDialog(korvane::HttpTransfer&) override {}
    std::optional<std::filesystem::path> AskSavePdfPath(std::u16string_view) override {
        return m_saveAs;
    }
    bool failed = false;

private:
    std::filesystem::path m_saveAs;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s SERVER_URL SERIAL PASSWORD SAVE_PATH\n", argv[0]);
        return 2;
    }
    korvane::Settings settings;
    settings.serverUrl = korvane::WithTrailingSlash(argv[1]);
    korvane::SetActiveSettings(settings);
    korvane::SetDesktopOpener([](const std::filesystem::path&) { return true; });
    BenchFrontEnd frontEnd(argv[4]);
    korvane::UpdateJob job;
    job.window = &frontEnd;
    const std::string serial = argv[2];
    const std::string password = argv[3];
    job.serial.assign(serial.begin(), serial.end());
    job.password.assign(password.begin(), password.end());
    (void)korvane::DownloadManual(job);
    // The high-water mark of this program's own memory: unlike the rusage figure, it does not
    // start from the resident size of the process that started it.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            std::printf("%ld\n", std::strtol(line.c_str() + 6, nullptr, 10));
        }
    }
    return frontEnd.failed ? 1 : 0;
}
