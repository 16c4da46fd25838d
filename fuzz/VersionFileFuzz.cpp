// ver.dat as a card may hold it: any length, any record bytes.

#include "fuzz/FuzzFile.h"
#include "update/protocol/VersionFile.h"

#include <cstdlib>

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::WriteScratch("ver.dat", data, size);
    const VersionIndex index = VersionIndex::Load(path);
    if (!index.IsPresent() || index.Count() > size / kUpdateRecordSize) {
        std::abort();
    }
    // Every record is found by its own name (the first of that name).
    for (std::size_t offset = 0; offset + kUpdateRecordSize <= size; offset += kUpdateRecordSize) {
        std::array<std::uint8_t, kUpdateRecordSize> bytes;
        std::copy(data + offset, data + offset + kUpdateRecordSize, bytes.begin());
        const UpdateRecord record = DecodeRecord(bytes, SizeOrder::LittleEndian);
        if (const auto name = RecordName(record);
            name && FindVersionRecord(index, *name) == nullptr) {
            std::abort();
        }
    }
    return 0;
}
