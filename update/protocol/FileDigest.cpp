#include "update/protocol/FileDigest.h"

#include "platform/ReadOnlyFile.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace korvane {

namespace {

struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

bool UsableName(const std::filesystem::path& name) {
    return !name.empty() && name.native().size() <= kMaxDigestPathLength;
}

// The digest of the open file's content, or none. `knownSize`, when not -1, is the size the
// file had when opened: a read that comes short once that many bytes are in ends the file
// without one more read to see its end.
std::optional<Md5Digest> DigestOpenFile(ReadOnlyFile& file, std::int64_t knownSize,
                                        const std::atomic<bool>* stop) {
    MdContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
        return std::nullopt;
    }
    std::array<std::uint8_t, kDigestBlockSize> buffer;
    std::int64_t total = 0;
    for (;;) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            return std::nullopt;
        }
        const std::ptrdiff_t count = file.Read(buffer.data(), buffer.size());
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count)) != 1) {
            return std::nullopt;
        }
        total += count;
        if (knownSize >= 0 && total >= knownSize &&
            static_cast<std::size_t>(count) < buffer.size()) {
            break;
        }
    }
    Md5Digest digest;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != kDigestSize) {
        return std::nullopt;
    }
    return digest;
}

// The digest of the whole file, or none; never touches anything of the caller's.
std::optional<Md5Digest> DigestFile(const std::filesystem::path& name,
                                    const std::atomic<bool>* stop) {
    ReadOnlyFile file(name);
    if (!file.IsOpen()) {
        return std::nullopt;
    }
    return DigestOpenFile(file, -1, stop);
}

} // namespace

Md5Stream::Md5Stream() : m_context(EVP_MD_CTX_new()), m_ok(false) {
    auto* context = static_cast<EVP_MD_CTX*>(m_context);
    m_ok = context != nullptr && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1;
}

Md5Stream::~Md5Stream() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_context));
}

bool Md5Stream::Update(const void* data, std::size_t size) {
    m_ok = m_ok && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_context), data, size) == 1;
    return m_ok;
}

std::optional<Md5Digest> Md5Stream::Finish() {
    Md5Digest digest;
    unsigned int length = 0;
    if (!m_ok ||
        EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_context), digest.data(), &length) != 1 ||
        length != kDigestSize) {
        m_ok = false;
        return std::nullopt;
    }
    m_ok = false; // finished: a second Finish has nothing to give
    return digest;
}

namespace {

constexpr std::size_t kBackgroundBlock = BackgroundMd5::kBlock;
constexpr std::size_t kBackgroundQueue = 16; // blocks waiting at most: 4 MiB

} // namespace

struct BackgroundMd5::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<unsigned char>> queue;  // full blocks, oldest first
    std::vector<std::vector<unsigned char>> spare; // digested blocks kept for reuse
    std::vector<unsigned char> current;            // the block being filled
    bool finishing = false;
    bool failed = false;
    Md5Stream digest;
    std::optional<Md5Digest> result;
    std::thread thread;

    void Run() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return finishing || !queue.empty(); });
            if (queue.empty()) {
                break; // finishing and nothing left
            }
            std::vector<unsigned char> block = std::move(queue.front());
            queue.pop_front();
            changed.notify_all();
            lock.unlock();
            const bool ok = digest.Update(block.data(), block.size());
            block.clear();
            lock.lock();
            failed = failed || !ok;
            spare.push_back(std::move(block));
        }
        result = failed ? std::nullopt : digest.Finish();
    }

    // Hands the current block to the thread; waits while the queue is full.
    void Hand(std::unique_lock<std::mutex>& lock) {
        changed.wait(lock, [this] { return queue.size() < kBackgroundQueue; });
        queue.push_back(std::move(current));
        current = std::vector<unsigned char>();
        if (!spare.empty()) {
            current = std::move(spare.back());
            spare.pop_back();
        }
        changed.notify_all();
    }
};

BackgroundMd5::BackgroundMd5() : m_shared(std::make_unique<Shared>()) {
    try {
        m_shared->thread = std::thread([shared = m_shared.get()] { shared->Run(); });
    } catch (const std::exception&) {
        m_shared->failed = true;
    }
}

BackgroundMd5::~BackgroundMd5() {
    (void)Finish();
}

bool BackgroundMd5::Update(const void* data, std::size_t size) {
    Shared& shared = *m_shared;
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::unique_lock lock(shared.mutex);
    if (shared.failed || !shared.thread.joinable()) {
        return false;
    }
    try {
        while (size > 0) {
            if (shared.current.capacity() < kBackgroundBlock) {
                shared.current.reserve(kBackgroundBlock);
            }
            const std::size_t room = kBackgroundBlock - shared.current.size();
            const std::size_t taken = std::min(room, size);
            shared.current.insert(shared.current.end(), bytes, bytes + taken);
            bytes += taken;
            size -= taken;
            if (shared.current.size() == kBackgroundBlock) {
                shared.Hand(lock);
            }
        }
    } catch (const std::exception&) {
        shared.failed = true;
        return false;
    }
    return true;
}

std::vector<unsigned char> BackgroundMd5::TakeBlock() {
    Shared& shared = *m_shared;
    std::vector<unsigned char> block;
    {
        std::lock_guard lock(shared.mutex);
        if (!shared.spare.empty()) {
            block = std::move(shared.spare.back());
            shared.spare.pop_back();
        }
    }
    block.clear();
    block.reserve(kBackgroundBlock);
    return block;
}

bool BackgroundMd5::Add(std::vector<unsigned char>&& block) {
    Shared& shared = *m_shared;
    std::unique_lock lock(shared.mutex);
    if (shared.failed || !shared.thread.joinable()) {
        return false;
    }
    if (block.empty()) {
        return true;
    }
    try {
        if (!shared.current.empty()) {
            shared.Hand(lock); // what Update gathered comes first
        }
        shared.changed.wait(lock, [&shared] { return shared.queue.size() < kBackgroundQueue; });
        shared.queue.push_back(std::move(block));
        shared.changed.notify_all();
    } catch (const std::exception&) {
        shared.failed = true;
        return false;
    }
    return true;
}

std::optional<Md5Digest> BackgroundMd5::Finish() {
    Shared& shared = *m_shared;
    {
        std::unique_lock lock(shared.mutex);
        if (!shared.thread.joinable()) {
            return shared.result;
        }
        if (!shared.current.empty()) {
            shared.Hand(lock);
        }
        shared.finishing = true;
        shared.changed.notify_all();
    }
    shared.thread.join();
    return shared.result;
}

std::string DigestToHex(std::span<const std::uint8_t, kDigestSize> digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * kDigestSize);
    for (const std::uint8_t byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

std::optional<std::string> ComputeFileDigest(const std::filesystem::path& name,
                                             std::span<std::uint8_t, kDigestSize> digest,
                                             const std::atomic<bool>* stop) {
    try {
        if (!UsableName(name)) {
            return std::nullopt;
        }
        const std::optional<Md5Digest> computed = DigestFile(name, stop);
        if (!computed) {
            return std::nullopt;
        }
        // The text is built before the caller's bytes change, so a failure to obtain its memory
        // leaves them as they were.
        std::string text = DigestToHex(*computed);
        std::copy(computed->begin(), computed->end(), digest.begin());
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

SizeAndDigest ObserveFileContent(const std::filesystem::path& name,
                                 const std::function<bool(std::int64_t)>& wantDigest,
                                 const std::atomic<bool>* stop) {
    SizeAndDigest seen;
    try {
#ifndef _WIN32
        if (UsableName(name)) {
            // Opened once: its size from the open file, then its content when it is wanted.
            ReadOnlyFile file(name);
            if (file.IsOpen()) {
                seen.size = file.Size();
                if (seen.size != -1 && wantDigest(seen.size)) {
                    seen.digest = DigestOpenFile(file, seen.size, stop);
                }
                return seen;
            }
        }
#endif
        // A file that cannot be opened may still have a size to report.
        seen.size = QueryFileSize(name);
        if (wantDigest(seen.size) && UsableName(name)) {
            seen.digest = DigestFile(name, stop);
        }
    } catch (const std::exception&) {
        seen.digest.reset();
    }
    return seen;
}

std::int64_t QueryFileSize(const std::filesystem::path& name) {
    try {
        if (!UsableName(name)) {
            return -1;
        }
        // Windows reports a folder's size as 0; a caller comparing it with a record's size must
        // see the same here rather than the block size Linux reports.
#ifndef _WIN32
        // One look at the file instead of two: a list of many small files pays for every call.
        struct stat status;
        if (::stat(name.c_str(), &status) != 0) {
            return -1;
        }
        return S_ISREG(status.st_mode) ? static_cast<std::int64_t>(status.st_size) : 0;
#else
        std::error_code ec;
        const std::filesystem::file_status status = std::filesystem::status(name, ec);
        if (ec || !std::filesystem::exists(status)) {
            return -1;
        }
        if (!std::filesystem::is_regular_file(status)) {
            return 0;
        }
        const std::uintmax_t size = std::filesystem::file_size(name, ec);
        if (ec) {
            return -1;
        }
        return static_cast<std::int64_t>(size);
#endif
    } catch (const std::exception&) {
        return -1;
    }
}

} // namespace korvane
