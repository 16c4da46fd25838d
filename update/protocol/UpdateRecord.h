#pragma once

// The 284-byte record that describes one file on the card, both in the server's file list and in
// ver.dat. The struct is the in-memory form; the byte forms are produced and read field by field so
// that neither the compiler's layout nor the host's byte order leaks into a file or a request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvane {

inline constexpr std::size_t kRecordNameSize = 248;
inline constexpr std::size_t kRecordRevisionSize = 15;
inline constexpr std::size_t kDigestSize = 16;
inline constexpr std::size_t kUpdateRecordSize = 284;

// MD5 digest as RFC 1321 outputs it.
using Md5Digest = std::array<std::uint8_t, kDigestSize>;

struct UpdateRecord {
    // Path relative to the card's root, backslash-separated UTF-8, ended by a NUL inside the field.
    std::array<char, kRecordNameSize> name{};
    // File size in bytes, in host order in memory.
    std::uint32_t size = 0;
    // Opaque; only ever compared byte for byte with ver.dat's copy.
    std::array<std::uint8_t, kRecordRevisionSize> revision{};
    // Nonzero: the file is judged current by ver.dat's revision and digest rather than by its own.
    std::uint8_t checkByHistory = 0;
    std::array<std::uint8_t, kDigestSize> digest{};
};

// The layout matches the byte form so that a record can be reasoned about by its offsets, even
// though the byte form is never produced by copying the struct.
static_assert(sizeof(UpdateRecord) == kUpdateRecordSize);
static_assert(offsetof(UpdateRecord, name) == 0);
static_assert(offsetof(UpdateRecord, size) == 248);
static_assert(offsetof(UpdateRecord, revision) == 252);
static_assert(offsetof(UpdateRecord, checkByHistory) == 267);
static_assert(offsetof(UpdateRecord, digest) == 268);

// Byte order of `size` in a record's byte form: the server sends it most significant byte first,
// ver.dat keeps it least significant byte first.
enum class SizeOrder { BigEndian, LittleEndian };

// Reads one record from its 284-byte form.
UpdateRecord DecodeRecord(std::span<const std::uint8_t, kUpdateRecordSize> bytes, SizeOrder order);

// Writes one record into its 284-byte form.
void EncodeRecord(const UpdateRecord& record, SizeOrder order,
                  std::span<std::uint8_t, kUpdateRecordSize> out);

// The record's name up to its NUL; none when the 248-byte field holds no NUL. Such a record is
// unusable: nothing may read past its field to find an end.
std::optional<std::string_view> RecordName(const UpdateRecord& record);

// Stores `name` and a terminating NUL, zeroing the rest of the field. Returns false, leaving the
// record unchanged, when the name and its NUL do not fit or the name holds a NUL itself.
bool SetRecordName(UpdateRecord& record, std::string_view name);

} // namespace korvane
