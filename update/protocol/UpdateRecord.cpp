/*
 * Converts a record between its struct form and its 284-byte byte form field by field, at fixed
 * offsets: name 0 to 247, size 248 to 251, revision 252 to 266, the flag at 267 and the digest 268
 * to 283. Only the byte order of the size changes between uses, and the caller picks it with
 * SizeOrder. RecordName and SetRecordName keep the rule that the name field holds a NUL.
 */
#include "update/protocol/UpdateRecord.h"

#include <algorithm>

namespace korvane {

namespace {

constexpr std::size_t kSizeOffset = 248;
constexpr std::size_t kRevisionOffset = 252;
constexpr std::size_t kCheckByHistoryOffset = 267;
constexpr std::size_t kDigestOffset = 268;

} // namespace

UpdateRecord DecodeRecord(std::span<const std::uint8_t, kUpdateRecordSize> bytes, SizeOrder order) {
    UpdateRecord record;
    for (std::size_t i = 0; i < kRecordNameSize; ++i) {
        record.name[i] = static_cast<char>(bytes[i]);
    }
    const std::uint8_t* size = bytes.data() + kSizeOffset;
    if (order == SizeOrder::BigEndian) {
        // Example: the size bytes 00 00 01 02 read as 258 most significant byte first;
        // little-endian the same value is stored as 02 01 00 00.
        record.size = std::uint32_t{size[0]} << 24 | std::uint32_t{size[1]} << 16 |
                      std::uint32_t{size[2]} << 8 | std::uint32_t{size[3]};
    } else {
        record.size = std::uint32_t{size[3]} << 24 | std::uint32_t{size[2]} << 16 |
                      std::uint32_t{size[1]} << 8 | std::uint32_t{size[0]};
    }
    std::copy_n(bytes.begin() + kRevisionOffset, kRecordRevisionSize, record.revision.begin());
    record.checkByHistory = bytes[kCheckByHistoryOffset];
    std::copy_n(bytes.begin() + kDigestOffset, kDigestSize, record.digest.begin());
    return record;
}

void EncodeRecord(const UpdateRecord& record, SizeOrder order,
                  std::span<std::uint8_t, kUpdateRecordSize> out) {
    for (std::size_t i = 0; i < kRecordNameSize; ++i) {
        out[i] = static_cast<std::uint8_t>(record.name[i]);
    }
    std::uint8_t* size = out.data() + kSizeOffset;
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint8_t>(record.size >> (8 * i));
        // Byte i is the value's i-th least significant byte; big-endian puts it at index 3 - i, so
        // for 258 the 0x02 byte lands at index 3.
        size[order == SizeOrder::BigEndian ? 3 - i : i] = byte;
    }
    std::copy_n(record.revision.begin(), kRecordRevisionSize, out.begin() + kRevisionOffset);
    out[kCheckByHistoryOffset] = record.checkByHistory;
    std::copy_n(record.digest.begin(), kDigestSize, out.begin() + kDigestOffset);
}

std::optional<std::string_view> RecordName(const UpdateRecord& record) {
    // The name ends at the first NUL; a field with no NUL gives none rather than a 248-byte name.
    const auto end = std::find(record.name.begin(), record.name.end(), '\0');
    if (end == record.name.end()) {
        return std::nullopt;
    }
    return std::string_view(record.name.data(),
                            static_cast<std::size_t>(end - record.name.begin()));
}

bool SetRecordName(UpdateRecord& record, std::string_view name) {
    // A name of up to 247 bytes leaves room for its NUL; an inner NUL is refused because
    // RecordName would stop there and return a shorter name.
    if (name.size() >= kRecordNameSize || name.find('\0') != std::string_view::npos) {
        return false;
    }
    // Zeroing first clears the tail of any longer previous name, so no old bytes follow the NUL in
    // the byte form.
    record.name.fill('\0');
    std::copy(name.begin(), name.end(), record.name.begin());
    return true;
}

} // namespace korvane
