#include "update/SelfUpdate.h"

#include "platform/AtomicFile.h"
#include "text/UiText.h"
#include "text/Utf.h"
#include "update/CardPaths.h"
#include "update/protocol/FileDigest.h"

#include <fstream>
#include <new>
#include <thread>
#include <vector>

namespace korvane {

namespace fs = std::filesystem;

bool MakeExecutable(const fs::path& program) {
    std::error_code ec;
    fs::permissions(program, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    return !ec;
}

int StageNewUpdater(FrontEnd& window, const fs::path& cardRoot) {
    const fs::path source = *CardPathForName(kUpdaterRecordName, cardRoot);
    const fs::path target = cardRoot / PathFromUtf8(kNewUpdaterProgram);
    const std::int64_t size = QueryFileSize(source);
    if (size == -1) {
        return -1;
    }
    std::ifstream in(source, std::ios::binary);
    StagingFile staging;
    const bool created = staging.Open(StagingPathFor(target));
    std::vector<char> buffer;
    bool haveBuffer = true;
    try {
        buffer.resize(static_cast<std::size_t>(size));
    } catch (const std::exception&) {
        haveBuffer = false;
    }
    if (!in || !created || !haveBuffer) {
        staging.Abandon();
        const std::u16string text =
            haveBuffer ? FormatText(UiText(58), {0LL}) : std::u16string(UiText(54));
        window.Tell(text);
        return 1;
    }
    // The copy is read as one item of its size: an empty copy falls short like a cut one.
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (buffer.empty() || in.gcount() != static_cast<std::streamsize>(buffer.size())) {
        return 2;
    }
    if (!staging.Write(buffer.data(), buffer.size()) || !staging.Commit(target)) {
        return 3;
    }
    (void)MakeExecutable(target);
    return 0;
}

void FinishUpdaterSwap(std::u16string_view modulePath, const fs::path& cardRoot) {
    const std::string path =
        Utf16ToUtf8(modulePath.substr(0, std::min<std::size_t>(modulePath.size(), 1000)));
    if (path.size() < kUpdaterProgram.size()) {
        return;
    }
    const std::size_t separator = path.find_last_of("/\\");
    const std::string ownName = separator == std::string::npos ? path : path.substr(separator + 1);
    if (ownName == kUpdaterProgram) {
        return; // started under the updater's own name: nothing to swap
    }
    const fs::path current = cardRoot / PathFromUtf8(kUpdaterProgram);
    const fs::path old = cardRoot / PathFromUtf8(kOldUpdaterProgram);
    const fs::path own = cardRoot / PathFromUtf8(ownName);
    const auto start = std::chrono::steady_clock::now();
    auto expired = [start] { return std::chrono::steady_clock::now() - start >= kSwapDeadline; };

    // A card without "korvane.exe" (the first updater ran from elsewhere, an installed copy):
    // there is no old program to move away, only the new one to name.
    std::error_code missing;
    const bool hasCurrent = fs::symlink_status(current, missing).type() != fs::file_type::not_found;
    // The old program may still be closing (or a virus scanner may hold it): retry at once until
    // the deadline. An old_korvane.exe left over from an earlier swap blocks the rename.
    while (hasCurrent && !RenameNoReplace(current, old)) {
        if (expired()) {
            return;
        }
        std::this_thread::yield();
    }
    while (!RenameNoReplace(own, current)) {
        if (expired()) {
            if (hasCurrent) {
                (void)RenameNoReplace(old, current);
            }
            return;
        }
        std::this_thread::yield();
    }
    if (hasCurrent) {
        std::error_code ec;
        fs::remove(old, ec);
    }
}

} // namespace korvane
