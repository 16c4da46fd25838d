/*
 * Creates a uniquely named folder under the system temporary folder, writes and reads whole files
 * below it in binary, and deletes it with its content on destruction.
 */
#include "tests/support/TempDir.h"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace korvane::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device random;
    // Up to 100 random names are tried; create_directory returns false for a name that already
    // exists, so a clash moves on to the next draw, and construction throws only after every try
    // fails.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            fs::temp_directory_path() / ("korvane-test-" + std::to_string(random()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Folders a test made read-only must not keep their content from being removed.
    for (auto it = fs::recursive_directory_iterator(m_path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(m_path, ec);
}

fs::path TempDir::Write(const fs::path& relative, std::string_view bytes) const {
    const fs::path target = m_path / relative;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return target;
}

std::string TempDir::Read(const fs::path& relative) const {
    std::ifstream in(m_path / relative, std::ios::binary);
    // If the file cannot be opened the stream is failed, the iterator range is empty, and the
    // result is "".
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace korvane::test
