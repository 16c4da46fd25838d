#pragma once

// The distribution: every file below the --dist folder, offered to the devices as the file list
// of the update answer. Names are paths relative to the folder with backslashes, as the card
// uses them. Sizes and MD5 digests are kept (in memory and in the database) and computed again
// only when a file's size or time changes.
//
// An optional manifest file in the folder sets revisions and the check-by-history flag:
//   # comment
//   * | REVISION | 0            the default for every file the manifest does not name
//   Data\maps.bin | maps-17 | 1
// Each line is NAME | REVISION | CHECK-BY-HISTORY. The revision is text of at most 15 bytes
// (empty: derived from the content, the first 15 bytes of the MD5); the flag is 0 or 1. A file
// without an entry, and without a default, gets the derived revision and flag 0. The manifest
// itself is not listed, and neither is an empty file: the updater cannot download one.

#include "server/Database.h"
#include "update/protocol/UpdateRecord.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace korvane::server {

class ServerLog;
class FolderWatch;

inline constexpr const char* kManifestName = "korvane-manifest.txt";
// The file list's record count is two bytes wide.
inline constexpr std::size_t kMaxListedFiles = 65535;
// New and removed digests are written to the database in transactions of up to this many: a
// first scan of a large distribution keeps its progress, without a commit for every file.
inline constexpr std::size_t kDigestWriteBatch = 4096;
// Scan's reason when the folder holds nothing to list.
inline constexpr std::string_view kNoFilesError = "the distribution folder holds no file";

struct ManifestEntry {
    // Empty: derived from the content.
    std::string revision;
    std::uint8_t checkByHistory = 0;
};

struct Manifest {
    std::optional<ManifestEntry> fallback; // the "*" line
    std::map<std::string, ManifestEntry> entries;
};

// Reads a manifest's text; none with the line number and reason in `error` when a line is
// malformed (wrong field count, revision over 15 bytes, flag other than 0 or 1, a name twice).
std::optional<Manifest> ParseManifest(std::string_view text, std::string& error);

// The names of a list's files (with backslashes) by their index: all that a session keeps of the
// list it received, for the get script (Distribution::PathOf gives a file's path). Lists with the
// same names in the same order share one.
using ListedFiles = std::vector<std::string>;

// The answer to an update request and the files it names.
struct FileListSnapshot {
    std::vector<UpdateRecord> records;
    std::shared_ptr<const ListedFiles> files;
    // EncodeFileList(records), made once: every update request with this list sends these bytes.
    std::shared_ptr<const std::string> answer;
};

// The "L" answer: "L", one byte 0, the record count most significant byte first, then each
// record with its size most significant byte first. Empty when there are more than 65535 records.
std::string EncodeFileList(const std::vector<UpdateRecord>& records);

class Distribution {
public:
    // `database` may be null (nothing is kept across restarts); `log` may be null.
    Distribution(std::filesystem::path root, Database* database, ServerLog* log);
    ~Distribution();
    Distribution(const Distribution&) = delete;
    Distribution& operator=(const Distribution&) = delete;

    // The current list, built again from the folder; reuses the previous snapshot when nothing
    // changed. Where the system tells of changes below the folder, the folder is walked again
    // only after one (or a minute after the last walk). Null with a reason in `error` when the
    // folder cannot be read, the manifest is malformed, the folder holds no file or more than 65535
    // files.
    std::shared_ptr<const FileListSnapshot> Scan(std::string& error);

    // The path of the file of a list name.
    std::filesystem::path PathOf(std::string name) const;

private:
    struct Digest {
        std::int64_t size = 0;
        std::int64_t modified = 0;
        Md5Digest md5{};
        std::uint64_t scan = 0; // the last scan that listed the file
    };
    using Digests = std::unordered_map<std::string, Digest>;
    // What a stat call told of a regular file; `error` set when it failed.
    struct FileFacts {
        std::error_code error;
        std::int64_t size = 0;
        std::int64_t modified = 0; // the file's time, in the file clock's ticks
    };
    void Warn(const std::string& text);
    // Scan's walk of the folder.
    std::shared_ptr<const FileListSnapshot> Walk(std::string& error);
    // Writes the digests gathered for the database, and forgets them.
    void WriteDigests();
    // One regular file of the walk (not the manifest), `shown` as the log names it. `name` is its
    // list name, null when a component holds a backslash. Appends it to `found` when it can be
    // listed, computing its digest when the kept one is stale; else reports why not.
    void Take(const std::string& shown, const std::string* name, const FileFacts& facts,
              std::vector<const Digests::value_type*>& found);

    std::filesystem::path m_root;
    Database* m_database;
    ServerLog* m_log;
    std::set<std::string> m_warned; // names already reported as unlistable
    std::mutex m_mutex; // one scan at a time: a second waits and finds the digests computed
    Digests m_digests;
    std::uint64_t m_scan = 0; // counts the scans, to tell the files of this one
    std::shared_ptr<const FileListSnapshot> m_last;
    std::unique_ptr<FolderWatch> m_watch; // the folders of the last walk; none: not watched
    bool m_lastWalkGood = false;          // the last walk gave m_last
    std::chrono::steady_clock::time_point m_lastWalk;
    std::chrono::steady_clock::time_point m_watchPausedUntil; // no watch before then
    // Digest changes not yet in the database.
    std::vector<std::pair<std::string, CachedDigest>> m_digestsToPut;
    std::vector<std::string> m_digestsToRemove;
};

} // namespace korvane::server
