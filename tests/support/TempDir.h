#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::test {

// A fresh folder below the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    // Writes `bytes` to `relative` below the folder, creating its folders.
    std::filesystem::path Write(const std::filesystem::path& relative,
                                std::string_view bytes) const;
    // The content of `relative` below the folder ("" when it cannot be read).
    std::string Read(const std::filesystem::path& relative) const;

private:
    std::filesystem::path m_path;
};

} // namespace korvane::test
