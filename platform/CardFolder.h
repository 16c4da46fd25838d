#pragma once

// Folders on the card opened without following links. A card image, or a folder on a file system
// that can hold links, may carry a link where the updater expects a folder or a file; writing
// through it would land outside the card. Every folder below the card's root is therefore opened
// relative to its parent and refused when it is a link, and files are created and renamed
// relative to the opened folder, so that no link on the card is ever followed when writing.

#include <filesystem>

namespace korvane {

class CardFolder {
public:
    CardFolder() = default;
    ~CardFolder();
    CardFolder(CardFolder&& other) noexcept;
    CardFolder& operator=(CardFolder&& other) noexcept;
    CardFolder(const CardFolder&) = delete;
    CardFolder& operator=(const CardFolder&) = delete;

    // Opens `root` as given (the card's root: the user chose it, links and all), then each
    // folder of `relative` below it without following links; with `create`, a missing folder is
    // made. False when a folder of `relative` is a link (or a reparse point), is not a folder, or
    // cannot be opened or made; then nothing is open. An empty `root` is the current directory.
    bool Open(const std::filesystem::path& root, const std::filesystem::path& relative = {},
              bool create = false);
    bool IsOpen() const;
    void Close();
    // A second handle on the same folder (closed when the original is open but this fails).
    CardFolder Duplicate() const;

    // Removes a file or link named `name` in the folder without following it; true when nothing
    // but possibly a folder stands there afterwards.
    bool RemoveEntry(const std::filesystem::path& name) const;
    // Whether `name` in the folder is a link (or a reparse point); false when absent.
    bool IsLink(const std::filesystem::path& name) const;

#ifdef _WIN32
    const std::filesystem::path& Path() const {
        return m_path;
    }
#else
    int Fd() const {
        return m_fd;
    }
#endif

private:
#ifdef _WIN32
    std::filesystem::path m_path;
    bool m_open = false;
#else
    int m_fd = -1;
#endif
};

// Makes a completed rename inside `folder` durable (a no-op where the system has no such notion).
void FlushFolder(const CardFolder& folder);

} // namespace korvane
