#pragma once

// For fuzz targets whose parser reads a file: the input written to a file of its own in a folder
// made once per process.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace korvane::fuzz {

// A folder of this process's own below the temporary folder.
inline const std::filesystem::path& ScratchFolder() {
    static const std::filesystem::path folder = [] {
        std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("korvane-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                            ("korvane-fuzz-" + std::to_string(::getpid())),
                                        ec);
        });
        return path;
    }();
    return folder;
}

// Writes `size` bytes to `relative` below the scratch folder and returns its path.
inline std::filesystem::path WriteScratch(const std::filesystem::path& relative,
                                          const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path path = ScratchFolder() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

} // namespace korvane::fuzz
