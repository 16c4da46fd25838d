#pragma once

// Examining a file on the card for the update: its MD5 digest (RFC 1321, the only digest the
// updater uses) and its size. Both only return failure; neither reports anything to the user.

#include "update/protocol/UpdateRecord.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane {

// Longest name, in the platform's own path units, that the digest and size queries accept.
inline constexpr std::size_t kMaxDigestPathLength = 1024;

// The file is read through one buffer of this size, so memory does not grow with the file; 64 KiB
// keeps the reading cost well below the digest's own.
inline constexpr std::size_t kDigestBlockSize = 64 * 1024;

// The 32 lower-case hexadecimal digits of a digest, two per byte in byte order.
std::string DigestToHex(std::span<const std::uint8_t, kDigestSize> digest);

// Stores the MD5 of the file's content into `digest` and returns its text (DigestToHex). Returns
// none, leaving `digest` untouched, when the name is empty or too long, the file cannot be opened
// or read (a folder, a missing file), the computation fails, or `stop` is given and becomes set
// while the file is read. Never throws.
std::optional<std::string> ComputeFileDigest(const std::filesystem::path& name,
                                             std::span<std::uint8_t, kDigestSize> digest,
                                             const std::atomic<bool>* stop = nullptr);

// An MD5 computed piece by piece, for content that passes through and is never held whole.
class Md5Stream {
public:
    Md5Stream();
    ~Md5Stream();
    Md5Stream(const Md5Stream&) = delete;
    Md5Stream& operator=(const Md5Stream&) = delete;

    // Adds bytes; false once the computation has failed.
    bool Update(const void* data, std::size_t size);
    // The digest of everything added; none when the computation failed.
    std::optional<Md5Digest> Finish();

private:
    void* m_context; // EVP_MD_CTX*, null when it could not be set up
    bool m_ok;
};

// An MD5 taken on a thread of its own while the caller goes on with its work (a download that
// must not wait for the digest of every chunk before it receives the next). Bytes are copied
// into blocks and digested in order; memory stays bounded: Update waits while too many blocks
// are queued.
class BackgroundMd5 {
public:
    BackgroundMd5();
    ~BackgroundMd5();
    BackgroundMd5(const BackgroundMd5&) = delete;
    BackgroundMd5& operator=(const BackgroundMd5&) = delete;

    // Adds bytes; false once the digest has failed (memory, or the thread could not start).
    bool Update(const void* data, std::size_t size);

    // The block-wise form, for a caller that gathers the bytes into blocks itself and uses them
    // for more than the digest, so that each byte is copied once. A block to fill: empty, with
    // room for kBlock bytes, reused from those already digested when there is one.
    static constexpr std::size_t kBlock = 256u << 10;
    std::vector<unsigned char> TakeBlock();
    // Adds a filled block whole (after anything added before), without copying it; waits while
    // too many blocks are queued. False once the digest has failed.
    bool Add(std::vector<unsigned char>&& block);

    // Waits for every byte added and returns the digest; none when it failed.
    std::optional<Md5Digest> Finish();

private:
    struct Shared;
    std::unique_ptr<Shared> m_shared;
};

// The file's size in bytes; 0 for a folder (or another kind of file without a size); -1 when it
// cannot be examined (missing, unreachable, or a name that is empty or too long). Never throws.
std::int64_t QueryFileSize(const std::filesystem::path& name);

// The file's size as QueryFileSize gives it and, when `wantDigest(size)` is true, the digest of
// its content (none when it could not be taken, or `stop` was set), from one opening of the file
// where the system allows: a card of many small files pays for every call. Never throws.
struct SizeAndDigest {
    std::int64_t size = -1;
    std::optional<Md5Digest> digest;

    bool operator==(const SizeAndDigest&) const = default;
};
SizeAndDigest ObserveFileContent(const std::filesystem::path& name,
                                 const std::function<bool(std::int64_t)>& wantDigest,
                                 const std::atomic<bool>* stop = nullptr);

} // namespace korvane
