#pragma once

// Records and file lists laid out by hand, byte by byte, as the server sends them, so the tests do
// not build their input with the encoder they check.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::test {

struct WireFields {
    std::string_view name;
    std::uint8_t size[4] = {0, 0, 0, 0}; // as on the wire, most significant byte first
    std::uint8_t revisionBase = 0;       // revision bytes are base, base + 1, ...
    std::uint8_t checkByHistory = 0;
    std::uint8_t digestBase = 0; // digest bytes are base, base + 1, ...
};

inline std::string WireRecord(const WireFields& fields) {
    std::string record(284, '\0');
    record.replace(0, fields.name.size(), fields.name);
    for (int i = 0; i < 4; ++i) {
        record[248 + i] = static_cast<char>(fields.size[i]);
    }
    for (int i = 0; i < 15; ++i) {
        record[252 + i] = static_cast<char>(fields.revisionBase + i);
    }
    record[267] = static_cast<char>(fields.checkByHistory);
    for (int i = 0; i < 16; ++i) {
        record[268 + i] = static_cast<char>(fields.digestBase + i);
    }
    return record;
}

// An "L" answer: byte 1 as given, the count most significant byte first, then `records`.
inline std::string WireFileList(unsigned count, std::string_view records, char byte1 = '\0') {
    std::string answer = "L";
    answer += byte1;
    answer += static_cast<char>(count >> 8);
    answer += static_cast<char>(count & 0xFF);
    answer += records;
    return answer;
}

inline const unsigned char* Bytes(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

} // namespace korvane::test
