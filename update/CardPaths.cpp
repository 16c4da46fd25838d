#include "update/CardPaths.h"

#include "platform/AtomicFile.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace korvane {

namespace fs = std::filesystem;

namespace {

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

std::vector<std::string_view> Components(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || IsSeparator(name[i])) {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

fs::path PathFromUtf8(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::optional<fs::path> CardPathForName(std::string_view name, const fs::path& cardRoot) {
    const std::vector<std::string_view> parts = Components(name);
    for (std::string_view part : parts) {
        if (part.empty() || part == "." || part == ".." ||
            part.find(':') != std::string_view::npos || part.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
    }
    if (parts.size() == 1) {
        for (std::string_view program : {kUpdaterProgram, kNewUpdaterProgram, kOldUpdaterProgram}) {
            if (EqualsIgnoringCase(parts[0], program)) {
                return std::nullopt;
            }
        }
    }
    fs::path path = cardRoot;
    for (std::string_view part : parts) {
        path /= PathFromUtf8(part);
    }
    return path;
}

int CreateParentDirectories(std::string_view name, const fs::path& cardRoot) {
    fs::path folder = cardRoot;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!IsSeparator(name[i])) {
            continue;
        }
        const std::string_view part = name.substr(start, i - start);
        start = i + 1;
        if (part.empty()) {
            return 1; // a leading separator names no folder that could be made
        }
        folder /= PathFromUtf8(part);
        std::error_code ec;
        if (!fs::create_directory(folder, ec) && (ec || !fs::is_directory(folder, ec))) {
            return 1;
        }
    }
    return 0;
}

void RemoveLeftoverStagingFiles(const fs::path& cardRoot) {
    std::error_code ec;
    const fs::path root = cardRoot.empty() ? fs::path(".") : cardRoot;
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string file = it->path().filename().string();
        const std::string_view suffix = kStagingSuffix;
        if (file.size() > suffix.size() && file.ends_with(suffix) && it->is_regular_file(ec)) {
            fs::remove(it->path(), ec);
        }
    }
}

} // namespace korvane
