#pragma once

// What travels between the updater and the server's update and get scripts: request bodies in,
// answers classified and parsed out. Pure functions over bytes; the HTTP work is the caller's.

#include "update/protocol/UpdateRecord.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Version of this updater as the server knows it; the server answers an older one with a
// client-update demand.
inline constexpr std::u16string_view kClientVersion = u"340";

// The beginning every client-update answer must have; the URL starts at its "http://".
inline constexpr std::string_view kClientUpdatePrefix = "Client Update: http://";
inline constexpr std::size_t kClientUpdateUrlOffset = 15;

// The longest update answer worth reading: a file list of 65535 records. A longer one is invalid.
inline constexpr std::size_t kMaxUpdateAnswerBytes = 4 + kUpdateRecordSize * 65535;

enum class UpdateAnswerKind {
    ClientUpdate,         // "C": a newer updater must be fetched from the URL in the answer
    WrongLogin,           // "I"
    FileList,             // "L": the binary list of files the card should hold
    RegistrationPending,  // "P": a confirmation e-mail was sent and not yet confirmed
    RegistrationRequired, // "U": the device's owner is not registered
    Invalid,              // shorter than 2 bytes, a "C" without its prefix, any other first byte
};

enum class FileListStatus { Ok, TooShort, WrongLength, NoMemory };

struct ParsedFileList {
    FileListStatus status = FileListStatus::Ok;
    std::vector<UpdateRecord> records; // in list order, `size` in host order; empty unless Ok
};

enum class DownloadAnswerStatus { Ok, BadLength, BadPrefix };

struct DownloadAnswer {
    DownloadAnswerStatus status = DownloadAnswerStatus::Ok;
    std::span<const unsigned char> content; // the file's bytes inside the answer; empty unless Ok
};

// The update script's form body: serial and password exactly as entered (not percent-encoded,
// because the server reads them raw), then the optional notify and batch items and the version.
std::u16string BuildUpdateRequest(std::u16string_view serial, std::u16string_view password,
                                  bool notify, bool batch);

// The kind of an update answer, chosen by its first byte; Invalid for anything unusable.
UpdateAnswerKind ClassifyUpdateAnswer(const unsigned char* bytes, std::size_t length);

// The new updater's URL: the answer from byte 15 to its end, unchanged (line ends included).
// Empty when the answer is too short to hold one.
std::string ClientUpdateUrl(const unsigned char* bytes, std::size_t length);

// The records of a file-list answer, or TooShort (below 30 bytes) or WrongLength (not 4 + 284 n
// for the count in bytes 2 and 3). Memory is requested only once both checks have passed; NoMemory
// when it cannot be obtained.
ParsedFileList ParseFileList(const unsigned char* bytes, std::size_t length);

// The get script's body asking for the record at `index` of the list (first record 0).
std::u16string BuildDownloadRequest(int index);

// The get script's body that ends a run that received a file list.
std::u16string ClosingRequest();

// The verdict on a get-script answer of `length` bytes from its first bytes (`head`, at least two
// when the answer has them), for a caller that streams the answer rather than holding it whole.
// BadLength when the answer is below 3 bytes or above `limit`, tested first; then BadPrefix when it
// does not begin with "BF".
DownloadAnswerStatus CheckDownloadAnswer(std::span<const unsigned char> head, std::size_t length,
                                         std::size_t limit);

// The file's content inside a get-script answer held whole (bytes 2 to the end), or the error of
// CheckDownloadAnswer. The answer's length is not compared with its record's own size.
DownloadAnswer ParseDownloadAnswer(const unsigned char* bytes, std::size_t length,
                                   std::size_t limit);

} // namespace korvane
