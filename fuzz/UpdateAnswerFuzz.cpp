// The update answer as the server sends it: its kind, the client-update URL, the file list, each
// record's name and the place on the card it names, and a download answer.

#include "update/CardPaths.h"
#include "update/protocol/UpdateProtocol.h"

#include <cstdlib>
#include <filesystem>
#include <span>

namespace fs = std::filesystem;
using namespace korvane;

namespace {

// An accepted name must stay below the card's root: no component may climb out or start anew.
void CheckStaysOnTheCard(std::string_view name) {
    const fs::path root = "/card";
    const auto path = CardPathForName(name, root);
    if (!path) {
        return;
    }
    const fs::path relative = path->lexically_relative(root);
    if (relative.empty() || relative.is_absolute() || relative.has_root_name() ||
        *relative.begin() == ".." || path->lexically_normal() != *path) {
        std::abort();
    }
    for (const fs::path& part : relative) {
        if (part == ".." || part == "." || part.empty()) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const UpdateAnswerKind kind = ClassifyUpdateAnswer(data, size);
    if (kind == UpdateAnswerKind::ClientUpdate) {
        const std::string url = ClientUpdateUrl(data, size);
        if (url.rfind("http://", 0) != 0) {
            std::abort();
        }
    }
    const ParsedFileList list = ParseFileList(data, size);
    if (list.status == FileListStatus::Ok) {
        if (list.records.empty() || size != 4 + kUpdateRecordSize * list.records.size()) {
            std::abort();
        }
        for (const UpdateRecord& record : list.records) {
            if (const auto name = RecordName(record)) {
                CheckStaysOnTheCard(*name);
            }
        }
    }
    // The input as a name of its own, and as a download answer against a few limits.
    CheckStaysOnTheCard(std::string_view(reinterpret_cast<const char*>(data), size));
    for (std::size_t limit : {std::size_t{0}, std::size_t{3}, size, size + 2}) {
        const DownloadAnswer answer = ParseDownloadAnswer(data, size, limit);
        if (answer.status == DownloadAnswerStatus::Ok &&
            (size < 3 || size > limit || answer.content.size() != size - 2 ||
             CheckDownloadAnswer(std::span(data, std::min<std::size_t>(size, 2)), size, limit) !=
                 DownloadAnswerStatus::Ok)) {
            std::abort();
        }
    }
    return 0;
}
