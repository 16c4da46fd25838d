#include "update/protocol/VersionFile.h"

#include "platform/AtomicFile.h"
#include "platform/ReadOnlyFile.h"

#include <algorithm>
#include <exception>
#include <new>
#include <span>
#include <vector>

namespace korvane {

namespace {

std::string_view UpToNul(std::string_view name) {
    return name.substr(0, name.find('\0'));
}

} // namespace

VersionIndex VersionIndex::Load(const std::filesystem::path& path) {
    VersionIndex index;
    try {
        ReadOnlyFile file(path);
        if (!file.IsOpen()) {
            return index;
        }
        index.m_present = true;
        // Read in large blocks: a card may hold tens of thousands of records, and one read per
        // record would cost a system call each.
        constexpr std::size_t kBlockRecords = 256;
        std::vector<std::uint8_t> block(kBlockRecords * kUpdateRecordSize);
        std::size_t filled = 0; // bytes in `block`, the start of a record first
        for (;;) {
            const std::ptrdiff_t count = file.Read(block.data() + filled, block.size() - filled);
            // A short final record is a torn or foreign tail: it is ignored, as is everything
            // after a read error.
            if (count <= 0) {
                break;
            }
            filled += static_cast<std::size_t>(count);
            std::size_t used = 0;
            for (; filled - used >= kUpdateRecordSize; used += kUpdateRecordSize) {
                const UpdateRecord record =
                    DecodeRecord(std::span<const std::uint8_t, kUpdateRecordSize>(
                                     block.data() + used, kUpdateRecordSize),
                                 SizeOrder::LittleEndian);
                const std::optional<std::string_view> name = RecordName(record);
                // A name without its NUL cannot be compared with anything; later records of a
                // name are shadowed by the first, as a scan from the start would find it.
                if (name) {
                    index.m_byName.try_emplace(std::string(*name), record);
                }
            }
            std::copy(block.begin() + static_cast<std::ptrdiff_t>(used),
                      block.begin() + static_cast<std::ptrdiff_t>(filled), block.begin());
            filled -= used;
        }
    } catch (const std::bad_alloc&) {
        // Keep what fitted: a lookup that misses only makes the run download the file again.
    }
    return index;
}

const UpdateRecord* VersionIndex::Find(std::string_view name) const {
    const auto found = m_byName.find(UpToNul(name));
    return found == m_byName.end() ? nullptr : &found->second;
}

const UpdateRecord* FindVersionRecord(const VersionIndex& index, std::string_view name) {
    return index.Find(name);
}

bool WriteVersionFile(const std::filesystem::path& path, std::span<const UpdateRecord> records) {
    try {
        std::vector<std::uint8_t> bytes(records.size() * kUpdateRecordSize);
        for (std::size_t i = 0; i < records.size(); ++i) {
            EncodeRecord(records[i], SizeOrder::LittleEndian,
                         std::span<std::uint8_t, kUpdateRecordSize>(
                             bytes.data() + i * kUpdateRecordSize, kUpdateRecordSize));
        }
        return ReplaceFileAtomically(path, std::as_bytes(std::span(bytes)));
    } catch (const std::exception&) {
        // Out of memory for the image or a path: the old file is untouched.
        return false;
    }
}

} // namespace korvane
