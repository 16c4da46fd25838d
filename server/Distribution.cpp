#include "server/Distribution.h"

#include "server/Database.h"
#include "server/ServerLog.h"
#include "update/protocol/FileDigest.h"

#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#define KORVANE_FOLDER_WALK 1
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

namespace korvane::server {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBlock = 256 * 1024;

std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The MD5 of a file's content, read in blocks so that memory does not grow with the file.
std::optional<Md5Digest> Md5OfFile(const fs::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return std::nullopt;
    }
    Md5Stream md5;
    std::vector<unsigned char> buffer(kReadBlock);
    for (;;) {
        const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (count > 0 && !md5.Update(buffer.data(), count)) {
            return std::nullopt;
        }
        if (count < buffer.size()) {
            if (std::ferror(file.get())) {
                return std::nullopt;
            }
            break;
        }
    }
    return md5.Finish();
}

#if defined(KORVANE_FOLDER_WALK)

// The file clock's ticks of a file's modification time: the number std::filesystem's
// last_write_time gives (the database keeps it, so it must not change), with its error when the
// time is out of its range.
std::int64_t ModifiedOf(const struct stat& st, std::error_code& ec) {
    using namespace std::chrono;
    const seconds whole{st.st_mtim.tv_sec};
    if (whole >= floor<seconds>(system_clock::duration::max())) {
        ec = std::make_error_code(std::errc::value_too_large);
        return 0;
    }
    const system_clock::time_point time{
        duration_cast<system_clock::duration>(whole + nanoseconds{st.st_mtim.tv_nsec})};
    return time_point_cast<fs::file_time_type::duration>(fs::file_time_type::clock::from_sys(time))
        .time_since_epoch()
        .count();
}

struct FolderCloser {
    void operator()(DIR* folder) const { closedir(folder); }
};
using Folder = std::unique_ptr<DIR, FolderCloser>;

// Opens a folder by its name relative to the open folder `at`. A link is not followed unless
// `follow` (the distribution folder itself may be one). Null, and `ec` untouched, when permission
// is denied: such a folder is passed over.
Folder OpenFolder(int at, const char* name, bool follow, std::error_code& ec) {
    const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        if (errno != EACCES) {
            ec.assign(errno, std::generic_category());
        }
        return nullptr;
    }
    Folder folder(fdopendir(fd));
    if (!folder) {
        ec.assign(errno, std::generic_category());
        close(fd);
    }
    return folder;
}

} // namespace

// Tells whether anything below the distribution folder changed since its last walk, without
// walking it again: every folder the walk opens is watched (inotify), and any event of a watched
// folder (a file written, added, removed, renamed or touched; a folder added or removed), a lost
// event or a distribution folder that is now another one (a link moved to a new release) counts
// as a change. A watch that cannot be set counts as a change at every look.
class FolderWatch {
public:
    FolderWatch() : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), m_usable(m_fd >= 0) {}
    ~FolderWatch() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches the distribution folder `root` by its name, before anything of it is read (its
    // manifest first): a change from here on is seen, and so is the name leading to another
    // folder afterwards.
    void AddRoot(const fs::path& root) {
        struct stat st {};
        if (!m_usable || inotify_add_watch(m_fd, root.c_str(), kEvents) < 0 ||
            stat(root.c_str(), &st) != 0) {
            Fail();
            return;
        }
        m_rootDevice = st.st_dev;
        m_rootInode = st.st_ino;
    }

    // Watches the open folder `folder` (one the walk entered).
    void Add(int folder) {
        // The open folder itself, not a name that may since lead elsewhere.
        const std::string path = "/proc/self/fd/" + std::to_string(folder);
        if (m_usable && inotify_add_watch(m_fd, path.c_str(), kEvents) < 0) {
            Fail();
        }
    }

    // True when a watch could not be set (the system's limit of watches, no /proc).
    bool SetupFailed() const { return m_setupFailed; }

    // True while nothing changed below `root` since the folders were added.
    bool Unchanged(const fs::path& root) {
        if (!m_usable) {
            return false;
        }
        alignas(inotify_event) char events[4096];
        const ssize_t count = read(m_fd, events, sizeof events);
        struct stat st {};
        if (count >= 0 || errno != EAGAIN || stat(root.c_str(), &st) != 0 ||
            st.st_dev != m_rootDevice || st.st_ino != m_rootInode) {
            m_usable = false; // the next walk sets a new watch
            return false;
        }
        return true;
    }

private:
    static constexpr std::uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                             IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                             IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

    void Fail() {
        m_usable = false;
        m_setupFailed = true;
    }

    int m_fd;
    bool m_usable;
    bool m_setupFailed = !m_usable;
    dev_t m_rootDevice = 0;
    ino_t m_rootInode = 0;
};

namespace {

struct FolderEntry {
    std::string key; // the name, a folder's with a backslash after it
    bool isFolder = false;
    struct stat facts {}; // of a file, when `error` is 0
    int error = 0;
};

// Walks `folder` and the folders below it, one stat call per file relative to its folder (none
// for a folder), and calls onFile(shown, name, error, stat) for each regular file in the byte
// order of the list names (error: the errno of the stat call, else 0). Links and other non-regular
// entries are passed over. `shown` and `name` hold the folder's relative path ending in a separator
// ('/' and the list's backslash), or are empty at the root; `listable` is false when a component
// above holds a backslash.
template <typename OnFile>
bool WalkFolder(DIR* folder, std::string& shown, std::string& name, bool listable, OnFile& onFile,
                FolderWatch* watch, std::error_code& ec) {
    const int at = dirfd(folder);
    std::vector<FolderEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* item = readdir(folder);
        if (item == nullptr) {
            if (errno != 0) {
                ec.assign(errno, std::generic_category());
                return false;
            }
            break;
        }
        const char* base = item->d_name;
        if (std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) {
            continue;
        }
        FolderEntry entry;
        if (item->d_type == DT_DIR) {
            entry.isFolder = true;
        } else if (item->d_type == DT_REG || item->d_type == DT_UNKNOWN) {
            if (fstatat(at, base, &entry.facts, AT_SYMLINK_NOFOLLOW) != 0) {
                if (item->d_type == DT_UNKNOWN) {
                    continue; // gone, or not to be examined: not known as a file
                }
                entry.error = errno;
            } else if (S_ISDIR(entry.facts.st_mode) && item->d_type == DT_UNKNOWN) {
                entry.isFolder = true;
            } else if (!S_ISREG(entry.facts.st_mode)) {
                continue;
            }
        } else {
            continue;
        }
        entry.key = base;
        if (entry.isFolder) {
            entry.key += '\\';
        }
        entries.push_back(std::move(entry));
    }
    // A folder sorts as its name and a backslash, so that its files take their place among the
    // list names ("a.txt" < "a\b" < "a0").
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.key < b.key; });

    const std::size_t shownSize = shown.size();
    const std::size_t nameSize = name.size();
    for (FolderEntry& entry : entries) {
        if (entry.isFolder) {
            entry.key.pop_back();
        }
        const bool entryListable = listable && entry.key.find('\\') == std::string::npos;
        shown += entry.key;
        name += entry.key;
        if (entry.isFolder) {
            const Folder below = OpenFolder(at, entry.key.c_str(), false, ec);
            if (ec) {
                return false;
            }
            if (below && watch != nullptr) {
                watch->Add(dirfd(below.get()));
            }
            shown += '/';
            name += '\\';
            if (below && !WalkFolder(below.get(), shown, name, entryListable, onFile, watch, ec)) {
                return false;
            }
        } else {
            onFile(shown, entryListable ? &name : nullptr, entry.error, entry.facts);
        }
        shown.resize(shownSize);
        name.resize(nameSize);
    }
    return true;
}

#else

} // namespace

// Without a way to watch the folder, every scan walks it.
class FolderWatch {
public:
    bool Unchanged(const fs::path&) { return false; }
};

namespace {

// The list name of a path relative to the root: its components joined by backslashes. None when
// a component holds a backslash itself, which the card would read as a separator.
std::optional<std::string> ListName(const fs::path& relative) {
    std::string name;
    for (const fs::path& component : relative) {
        const std::string text = component.string();
        if (text.empty() || text == "." || text == ".." || text.find('\\') != std::string::npos) {
            return std::nullopt;
        }
        if (!name.empty()) {
            name += '\\';
        }
        name += text;
    }
    return name;
}

#endif

bool SameRecord(const UpdateRecord& a, const UpdateRecord& b) {
    return a.name == b.name && a.size == b.size && a.revision == b.revision &&
           a.checkByHistory == b.checkByHistory && a.digest == b.digest;
}

} // namespace

std::optional<Manifest> ParseManifest(std::string_view text, std::string& error) {
    Manifest manifest;
    int lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        const std::size_t end = text.find('\n');
        const std::string_view line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto fail = [&](const std::string& reason) {
            error = "manifest line " + std::to_string(lineNumber) + ": " + reason;
            return std::nullopt;
        };
        std::array<std::string_view, 3> fields;
        std::string_view rest = line;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const std::size_t bar = rest.find('|');
            if ((bar == std::string_view::npos) != (i + 1 == fields.size())) {
                return fail("expected NAME | REVISION | CHECK-BY-HISTORY");
            }
            fields[i] = Trim(rest.substr(0, bar));
            rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        }
        std::string name(fields[0]);
        std::replace(name.begin(), name.end(), '/', '\\');
        if (name.empty()) {
            return fail("empty name");
        }
        if (fields[1].size() > kRecordRevisionSize) {
            return fail("revision longer than 15 bytes");
        }
        if (fields[2] != "0" && fields[2] != "1") {
            return fail("check-by-history must be 0 or 1");
        }
        ManifestEntry entry{std::string(fields[1]), std::uint8_t(fields[2] == "1" ? 1 : 0)};
        if (name == "*") {
            if (manifest.fallback) {
                return fail("a second * line");
            }
            manifest.fallback = entry;
        } else if (!manifest.entries.emplace(name, entry).second) {
            return fail("a second line for " + name);
        }
    }
    return manifest;
}

std::string EncodeFileList(const std::vector<UpdateRecord>& records) {
    if (records.size() > kMaxListedFiles) {
        return {};
    }
    std::string answer(4 + kUpdateRecordSize * records.size(), '\0');
    answer[0] = 'L';
    answer[1] = '\0';
    answer[2] = static_cast<char>(records.size() >> 8);
    answer[3] = static_cast<char>(records.size() & 0xff);
    std::array<std::uint8_t, kUpdateRecordSize> bytes;
    for (std::size_t i = 0; i < records.size(); ++i) {
        EncodeRecord(records[i], SizeOrder::BigEndian, bytes);
        std::copy(bytes.begin(), bytes.end(),
                  answer.begin() + 4 + std::ptrdiff_t(i * kUpdateRecordSize));
    }
    return answer;
}

fs::path Distribution::PathOf(std::string name) const {
#if !defined(_WIN32)
    std::replace(name.begin(), name.end(), '\\', '/');
#endif
    return m_root / name;
}

Distribution::Distribution(fs::path root, Database* database, ServerLog* log)
    : m_root(std::move(root)), m_database(database), m_log(log) {
    if (m_database == nullptr) {
        return;
    }
    auto digests = m_database->Digests();
    m_digests.reserve(digests.size());
    for (auto& [name, cached] : digests) {
        if (cached.md5.size() != kDigestSize) {
            continue;
        }
        Digest digest{cached.size, cached.modified, {}};
        std::copy(cached.md5.begin(), cached.md5.end(), digest.md5.begin());
        m_digests.emplace(std::move(name), digest);
    }
}

void Distribution::Warn(const std::string& text) {
    if (m_log != nullptr) {
        m_log->Line("distribution: " + text);
    }
}

void Distribution::WriteDigests() {
    if (m_database != nullptr && !m_database->UpdateDigests(m_digestsToPut, m_digestsToRemove)) {
        // The digests stay known in memory; after a restart the files are read again.
        Warn("the digests cannot be kept in the database");
    }
    m_digestsToPut.clear();
    m_digestsToRemove.clear();
}

void Distribution::Take(const std::string& shown, const std::string* name, const FileFacts& facts,
                        std::vector<const Digests::value_type*>& found) {
    if (name == nullptr || name->size() >= kRecordNameSize) {
        if (m_warned.insert(shown).second) {
            Warn("not listed, the name cannot be written in a record: " + shown);
        }
        return;
    }
    if (facts.error) {
        Warn("not listed, cannot examine " + shown + ": " + facts.error.message());
        return;
    }
    if (static_cast<std::uint64_t>(facts.size) > std::numeric_limits<std::uint32_t>::max()) {
        if (m_warned.insert(shown).second) {
            Warn("not listed, larger than 4 GiB: " + shown);
        }
        return;
    }
    if (facts.size == 0) {
        if (m_warned.insert(shown).second) {
            Warn("not listed, empty (an updater cannot download an empty file): " + shown);
        }
        return;
    }
    auto cached = m_digests.find(*name);
    if (cached == m_digests.end() || cached->second.size != facts.size ||
        cached->second.modified != facts.modified) {
        const auto md5 = Md5OfFile(m_root / shown);
        if (!md5) {
            Warn("not listed, cannot read " + shown);
            return;
        }
        Digest digest{facts.size, facts.modified, *md5};
        cached = m_digests.insert_or_assign(*name, digest).first;
        if (m_database != nullptr) {
            m_digestsToPut.emplace_back(*name, CachedDigest{facts.size, facts.modified,
                                                            std::string(md5->begin(), md5->end())});
            if (m_digestsToPut.size() >= kDigestWriteBatch) {
                WriteDigests();
            }
        }
    }
    cached->second.scan = m_scan;
    found.push_back(&*cached);
}

Distribution::~Distribution() = default;

std::shared_ptr<const FileListSnapshot> Distribution::Scan(std::string& error) {
    std::lock_guard lock(m_mutex);
    // A folder whose changes cannot all be seen (a network file system sees only its own
    // host's) is walked again at least this often.
    constexpr auto kLongestTrust = std::chrono::seconds(60);
    const auto now = std::chrono::steady_clock::now();
    if (m_lastWalkGood && m_watch && now - m_lastWalk < kLongestTrust &&
        m_watch->Unchanged(m_root)) {
        return m_last;
    }
#if defined(KORVANE_FOLDER_WALK)
    m_watch.reset();
    if (now >= m_watchPausedUntil) {
        m_watch = std::make_unique<FolderWatch>();
    }
#endif
    m_lastWalk = now;
    auto snapshot = Walk(error);
    m_lastWalkGood = snapshot != nullptr;
#if defined(KORVANE_FOLDER_WALK)
    if (m_watch && m_watch->SetupFailed()) {
        // Walked at every request for a while, as without watches, rather than setting watches
        // that the system refuses at every request.
        if (m_warned.insert("watch").second) {
            Warn("the distribution folder cannot be watched for changes (the system's limit of "
                 "inotify watches?): it is walked again at every update request");
        }
        m_watch.reset();
        m_watchPausedUntil = now + kLongestTrust;
    }
#endif
    return snapshot;
}

std::shared_ptr<const FileListSnapshot> Distribution::Walk(std::string& error) {
    std::error_code ec;
#if defined(KORVANE_FOLDER_WALK)
    if (m_watch) {
        m_watch->AddRoot(m_root);
    }
#endif
    if (!fs::is_directory(m_root, ec)) {
        error = "the distribution folder " + m_root.string() + " cannot be read";
        return nullptr;
    }

    Manifest manifest;
    const fs::path manifestPath = m_root / kManifestName;
    if (fs::is_regular_file(manifestPath, ec)) {
        std::ifstream in(manifestPath, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        auto parsed = ParseManifest(text, error);
        if (!parsed) {
            return nullptr;
        }
        manifest = std::move(*parsed);
    }

    // The files listed, pointing into m_digests: its elements stay where they are while others
    // are added or removed.
    std::vector<const Digests::value_type*> found;
    found.reserve(m_digests.size());
    ++m_scan;
    ec.clear();
    // Links are never followed: only what lies below the distribution folder is served.
#if defined(KORVANE_FOLDER_WALK)
    if (const Folder root = OpenFolder(AT_FDCWD, m_root.c_str(), true, ec)) {
        std::string shown;
        std::string name;
        auto onFile = [&](const std::string& relative, const std::string* listName, int statError,
                          const struct stat& st) {
            if (relative == kManifestName) {
                return;
            }
            FileFacts facts;
            if (statError != 0) {
                facts.error.assign(statError, std::generic_category());
            } else {
                facts.size = static_cast<std::int64_t>(st.st_size);
                facts.modified = ModifiedOf(st, facts.error);
            }
            Take(relative, listName, facts, found);
        };
        WalkFolder(root.get(), shown, name, true, onFile, m_watch.get(), ec);
    }
#else
    fs::recursive_directory_iterator it(m_root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) {
            continue;
        }
        const fs::path relative = entry.path().lexically_relative(m_root);
        if (relative == kManifestName) {
            continue;
        }
        const auto name = ListName(relative);
        FileFacts facts;
        facts.size = static_cast<std::int64_t>(entry.file_size(facts.error));
        facts.modified = entry.last_write_time(facts.error).time_since_epoch().count();
        Take(relative.string(), name ? &*name : nullptr, facts, found);
    }
#endif
    if (ec) {
        WriteDigests();
        error = "the distribution folder cannot be read: " + ec.message();
        return nullptr;
    }

    // Forget the digests of files that are gone.
    for (auto digest = m_digests.begin(); digest != m_digests.end();) {
        if (digest->second.scan != m_scan) {
            if (m_database != nullptr) {
                m_digestsToRemove.push_back(digest->first);
            }
            digest = m_digests.erase(digest);
        } else {
            ++digest;
        }
    }
    WriteDigests();
    for (const auto& [name, entry] : manifest.entries) {
        const auto listed = m_digests.find(name);
        if ((listed == m_digests.end() || listed->second.scan != m_scan) &&
            m_warned.insert("manifest:" + name).second) {
            Warn("the manifest names a file that is not there: " + name);
        }
    }

    if (found.empty()) {
        error = kNoFilesError;
        return nullptr;
    }
    if (found.size() > kMaxListedFiles) {
        error = "the distribution holds " + std::to_string(found.size()) +
                " files, more than a list can carry (65535)";
        return nullptr;
    }
    // The folder walk gives the files in this order already.
    const auto byName = [](const Digests::value_type* a, const Digests::value_type* b) {
        return a->first < b->first;
    };
    if (!std::is_sorted(found.begin(), found.end(), byName)) {
        std::sort(found.begin(), found.end(), byName);
    }

    const auto recordOf = [&manifest](const Digests::value_type& file) {
        const auto& [name, digest] = file;
        UpdateRecord record;
        SetRecordName(record, name);
        record.size = static_cast<std::uint32_t>(digest.size);
        record.digest = digest.md5;
        const ManifestEntry* entry = nullptr;
        if (auto named = manifest.entries.find(name); named != manifest.entries.end()) {
            entry = &named->second;
        } else if (manifest.fallback) {
            entry = &*manifest.fallback;
        }
        if (entry == nullptr || entry->revision.empty()) {
            std::copy_n(digest.md5.begin(), kRecordRevisionSize, record.revision.begin());
        } else {
            std::copy(entry->revision.begin(), entry->revision.end(), record.revision.begin());
        }
        record.checkByHistory = entry == nullptr ? 0 : entry->checkByHistory;
        return record;
    };
    // The previous snapshot stands when every record is the same: the files' paths follow from
    // their names, the folder being the same.
    if (m_last && m_last->records.size() == found.size() &&
        std::equal(found.begin(), found.end(), m_last->records.begin(),
                   [&](const Digests::value_type* file, const UpdateRecord& last) {
                       return SameRecord(recordOf(*file), last);
                   })) {
        return m_last;
    }

    auto snapshot = std::make_shared<FileListSnapshot>();
    snapshot->records.reserve(found.size());
    for (const Digests::value_type* file : found) {
        snapshot->records.push_back(recordOf(*file));
    }
    // A change of content, revision or flag leaves the names as they were: the sessions of the
    // lists before and after share one table of files.
    if (m_last && m_last->files->size() == found.size() &&
        std::equal(found.begin(), found.end(), m_last->files->begin(),
                   [](const Digests::value_type* file, const std::string& last) {
                       return file->first == last;
                   })) {
        snapshot->files = m_last->files;
    } else {
        auto files = std::make_shared<ListedFiles>();
        files->reserve(found.size());
        for (const Digests::value_type* file : found) {
            files->push_back(file->first);
        }
        snapshot->files = std::move(files);
    }
    snapshot->answer = std::make_shared<const std::string>(EncodeFileList(snapshot->records));
    m_last = std::move(snapshot);
    return m_last;
}

} // namespace korvane::server
