#include "server/Distribution.h"

#include "server/Database.h"
#include "server/ServerLog.h"

#include <openssl/evp.h>

#include <algorithm>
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
struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The MD5 of a file's content, read in blocks so that memory does not grow with the file.
std::optional<std::array<std::uint8_t, 16>> Md5OfFile(const fs::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
    if (!file || !context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
        return std::nullopt;
    }
    std::vector<unsigned char> buffer(kReadBlock);
    for (;;) {
        const std::size_t count = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (count > 0 && EVP_DigestUpdate(context.get(), buffer.data(), count) != 1) {
            return std::nullopt;
        }
        if (count < buffer.size()) {
            if (std::ferror(file.get())) {
                return std::nullopt;
            }
            break;
        }
    }
    std::array<std::uint8_t, 16> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != 16) {
        return std::nullopt;
    }
    return digest;
}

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

bool SameRecord(const UpdateRecord& a, const UpdateRecord& b) {
    return a.name == b.name && a.size == b.size && a.revision == b.revision &&
           a.checkByHistory == b.checkByHistory && a.digest == b.digest;
}

bool SameSnapshot(const FileListSnapshot& a, const FileListSnapshot& b) {
    return a.records.size() == b.records.size() &&
           std::equal(a.records.begin(), a.records.end(), b.records.begin(), SameRecord) &&
           std::equal(a.files.begin(), a.files.end(), b.files.begin(),
                      [](const ListedFile& x, const ListedFile& y) { return x.path == y.path; });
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
        std::copy(bytes.begin(), bytes.end(), answer.begin() + 4 + std::ptrdiff_t(i) * 284);
    }
    return answer;
}

Distribution::Distribution(fs::path root, Database* database, ServerLog* log)
    : m_root(std::move(root)), m_database(database), m_log(log) {
    if (m_database == nullptr) {
        return;
    }
    for (auto& [name, cached] : m_database->Digests()) {
        if (cached.md5.size() != 16) {
            continue;
        }
        Digest digest{cached.size, cached.modified, {}};
        std::copy(cached.md5.begin(), cached.md5.end(), digest.md5.begin());
        m_digests.emplace(name, digest);
    }
}

void Distribution::Warn(const std::string& text) {
    if (m_log != nullptr) {
        m_log->Line("distribution: " + text);
    }
}

std::shared_ptr<const FileListSnapshot> Distribution::Scan(std::string& error) {
    std::lock_guard lock(m_mutex);
    std::error_code ec;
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

    struct Found {
        std::string name;
        fs::path path;
        Digest digest;
    };
    std::vector<Found> found;
    std::set<std::string> seen;
    fs::recursive_directory_iterator it(m_root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        // Links are never followed: only what lies below the distribution folder is served.
        if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) {
            continue;
        }
        const fs::path relative = entry.path().lexically_relative(m_root);
        if (relative == kManifestName) {
            continue;
        }
        const auto name = ListName(relative);
        const std::string shown = relative.string();
        if (!name || name->size() >= kRecordNameSize) {
            if (m_warned.insert(shown).second) {
                Warn("not listed, the name cannot be written in a record: " + shown);
            }
            continue;
        }
        const auto size = static_cast<std::int64_t>(entry.file_size(ec));
        const auto time = entry.last_write_time(ec);
        if (ec) {
            Warn("not listed, cannot examine " + shown + ": " + ec.message());
            ec.clear();
            continue;
        }
        if (static_cast<std::uint64_t>(size) > std::numeric_limits<std::uint32_t>::max()) {
            if (m_warned.insert(shown).second) {
                Warn("not listed, larger than 4 GiB: " + shown);
            }
            continue;
        }
        if (size == 0) {
            if (m_warned.insert(shown).second) {
                Warn("not listed, empty (an updater cannot download an empty file): " + shown);
            }
            continue;
        }
        const std::int64_t modified = time.time_since_epoch().count();
        auto cached = m_digests.find(*name);
        if (cached == m_digests.end() || cached->second.size != size ||
            cached->second.modified != modified) {
            const auto md5 = Md5OfFile(entry.path());
            if (!md5) {
                Warn("not listed, cannot read " + shown);
                continue;
            }
            Digest digest{size, modified, *md5};
            cached = m_digests.insert_or_assign(*name, digest).first;
            if (m_database != nullptr) {
                m_database->PutDigest(*name,
                                      {size, modified, std::string(md5->begin(), md5->end())});
            }
        }
        seen.insert(*name);
        found.push_back({*name, entry.path(), cached->second});
    }
    if (ec) {
        error = "the distribution folder cannot be read: " + ec.message();
        return nullptr;
    }

    // Forget the digests of files that are gone.
    for (auto digest = m_digests.begin(); digest != m_digests.end();) {
        if (seen.count(digest->first) == 0) {
            if (m_database != nullptr) {
                m_database->RemoveDigest(digest->first);
            }
            digest = m_digests.erase(digest);
        } else {
            ++digest;
        }
    }
    for (const auto& [name, entry] : manifest.entries) {
        if (seen.count(name) == 0 && m_warned.insert("manifest:" + name).second) {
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
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.name < b.name; });

    auto snapshot = std::make_shared<FileListSnapshot>();
    snapshot->records.reserve(found.size());
    snapshot->files.reserve(found.size());
    for (const Found& file : found) {
        UpdateRecord record;
        SetRecordName(record, file.name);
        record.size = static_cast<std::uint32_t>(file.digest.size);
        std::copy(file.digest.md5.begin(), file.digest.md5.end(), record.digest.begin());
        ManifestEntry entry;
        if (auto named = manifest.entries.find(file.name); named != manifest.entries.end()) {
            entry = named->second;
        } else if (manifest.fallback) {
            entry = *manifest.fallback;
        }
        if (entry.revision.empty()) {
            std::copy_n(file.digest.md5.begin(), kRecordRevisionSize, record.revision.begin());
        } else {
            std::copy(entry.revision.begin(), entry.revision.end(), record.revision.begin());
        }
        record.checkByHistory = entry.checkByHistory;
        snapshot->records.push_back(record);
        snapshot->files.push_back({file.name, file.path});
    }
    if (m_last && SameSnapshot(*m_last, *snapshot)) {
        return m_last;
    }
    m_last = std::move(snapshot);
    return m_last;
}

} // namespace korvane::server
