#pragma once

// ver.dat in the card's root: the records of the files the last successful run installed, 284
// bytes each with no header, `size` least significant byte first. A run reads it once into an
// index, so deciding a list of n files costs n lookups instead of n scans of the file.

#include "update/protocol/UpdateRecord.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvane {

// Name of the file in the card's root.
inline constexpr std::string_view kVersionFileName = "ver.dat";

class VersionIndex {
public:
    // An index of no records, as for a card without ver.dat.
    VersionIndex() = default;

    // Reads the file at `path` once. A missing or unopenable file gives an empty index that is not
    // present; a read error keeps the records read before it. Never throws.
    static VersionIndex Load(const std::filesystem::path& path);

    // True when the file could be opened, even if it held no complete record.
    bool IsPresent() const { return m_present; }

    // The number of distinct usable names indexed.
    std::size_t Count() const { return m_byName.size(); }

    // The first record of the file with exactly this name (up to a NUL in `name`), or nullptr.
    const UpdateRecord* Find(std::string_view name) const;

private:
    // Lets Find look up a string_view without building a std::string.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const {
            return std::hash<std::string_view>{}(name);
        }
    };

    bool m_present = false;
    std::unordered_map<std::string, UpdateRecord, NameHash, std::equal_to<>> m_byName;
};

// The first ver.dat record named `name` (exact, case-sensitive), or nullptr when there is none.
const UpdateRecord* FindVersionRecord(const VersionIndex& index, std::string_view name);

// Replaces the file at `path` with `records` in order. Returns false when it cannot be written;
// the previous file then stays as it was. The file's folder must exist.
bool WriteVersionFile(const std::filesystem::path& path, std::span<const UpdateRecord> records);

} // namespace korvane
