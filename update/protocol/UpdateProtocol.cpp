/*
 * Builds the request bodies for the update and get scripts as UTF-16 text and reads their answers
 * as raw bytes. ClassifyUpdateAnswer sorts an update answer by its first byte; ClientUpdateUrl and
 * ParseFileList check only length, not that first byte, so they are for answers already
 * classified. Downloads name a record by its index in the parsed list, and ClosingRequest uses the
 * same form with index -1. No function keeps state between calls.
 */
#include "update/protocol/UpdateProtocol.h"

#include <algorithm>
#include <new>

namespace korvane {

namespace {

// The minimum stops a one-byte answer before the switch reads its first byte.
constexpr std::size_t kMinimumAnswer = 2;
// Fewer than 30 bytes is TooShort before the count is read; a list of zero records would be 4
// bytes, so it is always reported TooShort.
constexpr std::size_t kMinimumFileList = 30;
// Bytes 0 and 1 and the two-byte record count come before the first record.
constexpr std::size_t kFileListHeader = 4;
constexpr std::size_t kDownloadPrefix = 2;

// Widens each char to one UTF-16 unit, which matches only for ASCII; its one caller passes the
// digits and minus sign that std::to_string produces.
std::u16string AsciiToUtf16(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

} // namespace

std::u16string BuildUpdateRequest(std::u16string_view serial, std::u16string_view password,
                                  bool notify, bool batch) {
    std::u16string body = u"serial=";
    body += serial;
    body += u"&pwd=";
    body += password;
    if (notify) {
        body += u"&notify=1";
    }
    if (batch) {
        body += u"&batch=1";
    }
    body += u"&clientversion=";
    body += kClientVersion;
    return body;
}

UpdateAnswerKind ClassifyUpdateAnswer(const unsigned char* bytes, std::size_t length) {
    // A single byte is never classified, not even "L": the server always sends at least two.
    if (bytes == nullptr || length < kMinimumAnswer) {
        return UpdateAnswerKind::Invalid;
    }
    switch (bytes[0]) {
    case 'C':
        // Only plain http is accepted; any other scheme makes the whole answer invalid.
        if (length >= kClientUpdatePrefix.size() &&
            std::equal(kClientUpdatePrefix.begin(), kClientUpdatePrefix.end(), bytes,
                       [](char expected, unsigned char got) {
                           // Each expected char is converted to unsigned char before the
                           // comparison, so the prefix is matched byte for byte.
                           return static_cast<unsigned char>(expected) == got;
                       })) {
            return UpdateAnswerKind::ClientUpdate;
        }
        return UpdateAnswerKind::Invalid;
    case 'I':
        return UpdateAnswerKind::WrongLogin;
    case 'L':
        return UpdateAnswerKind::FileList;
    case 'P':
        return UpdateAnswerKind::RegistrationPending;
    case 'U':
        return UpdateAnswerKind::RegistrationRequired;
    default:
        return UpdateAnswerKind::Invalid;
    }
}

std::string ClientUpdateUrl(const unsigned char* bytes, std::size_t length) {
    // Fifteen bytes or fewer would leave no URL after the prefix, so the result is empty; the
    // answer's kind is not checked here.
    if (bytes == nullptr || length <= kClientUpdateUrlOffset) {
        return {};
    }
    return std::string(bytes + kClientUpdateUrlOffset, bytes + length);
}

ParsedFileList ParseFileList(const unsigned char* bytes, std::size_t length) {
    ParsedFileList result;
    if (bytes == nullptr || length < kMinimumFileList) {
        result.status = FileListStatus::TooShort;
        return result;
    }
    // Byte 1 carries nothing the client reads; the count is most significant byte first.
    const std::size_t count = std::size_t{bytes[2]} * 256 + bytes[3];
    // Example: count bytes 0x01 0x02 give 258 records, so the answer must be exactly 4 + 284 × 258
    // = 73276 bytes.
    if (length != kFileListHeader + kUpdateRecordSize * count) {
        result.status = FileListStatus::WrongLength;
        return result;
    }
    try {
        // Reserving the whole count first means the push_back calls below never reallocate, so a
        // memory shortage can only show up here.
        result.records.reserve(count);
    } catch (const std::bad_alloc&) {
        result.status = FileListStatus::NoMemory;
        return result;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* record = bytes + kFileListHeader + kUpdateRecordSize * i;
        // The server sends each record's size most significant byte first.
        result.records.push_back(DecodeRecord(
            std::span<const std::uint8_t, kUpdateRecordSize>(record, kUpdateRecordSize),
            SizeOrder::BigEndian));
    }
    return result;
}

std::u16string BuildDownloadRequest(int index) {
    // Index 3 gives the body f=3.
    return u"f=" + AsciiToUtf16(std::to_string(index));
}

std::u16string ClosingRequest() {
    // Index -1 gives f=-1.
    return BuildDownloadRequest(-1);
}

DownloadAnswerStatus CheckDownloadAnswer(std::span<const unsigned char> head, std::size_t length,
                                         std::size_t limit) {
    // Two bytes would carry an empty file, which the protocol never downloads, so it counts as a
    // broken answer; above the limit it cannot fit the one download buffer the run sized.
    if (length <= kDownloadPrefix || length > limit) {
        return DownloadAnswerStatus::BadLength;
    }
    // Example: with limit 1000, a 1000-byte answer passes the length test and must then begin with
    // B F; a 1001-byte answer is BadLength whatever it begins with.
    if (head.size() < kDownloadPrefix || head[0] != 'B' || head[1] != 'F') {
        return DownloadAnswerStatus::BadPrefix;
    }
    return DownloadAnswerStatus::Ok;
}

DownloadAnswer ParseDownloadAnswer(const unsigned char* bytes, std::size_t length,
                                   std::size_t limit) {
    DownloadAnswer answer;
    // A null answer counts as empty, so it yields BadLength and neither span below points at
    // missing bytes.
    if (bytes == nullptr) {
        length = 0;
    }
    answer.status = CheckDownloadAnswer(
        std::span<const unsigned char>(bytes, std::min(length, kDownloadPrefix)), length, limit);
    if (answer.status != DownloadAnswerStatus::Ok) {
        return answer;
    }
    // The content is a view into the caller's buffer, valid only as long as that buffer is.
    answer.content =
        std::span<const unsigned char>(bytes + kDownloadPrefix, length - kDownloadPrefix);
    return answer;
}

} // namespace korvane
