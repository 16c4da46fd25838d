#include "update/protocol/FileDigest.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A file content that is not one repeated byte, so a block fed twice or skipped changes the digest.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + 3) % 256);
    }
    return bytes;
}

std::string Repeat(std::string_view text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

Md5Digest Filled(std::uint8_t value) {
    Md5Digest digest;
    digest.fill(value);
    return digest;
}

struct DigestCase {
    const char* label;
    std::string content;
    const char* hex;
};

// The RFC 1321 test suite, then files around MD5's 64-byte block and the 64 KiB read block
// (expected values from an independent MD5 implementation).
TEST(FileDigest, MatchesReferenceDigests) {
    const DigestCase cases[] = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"alphanumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"digits", Repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
        {"64 bytes", Pattern(64), "7160b8fb5e9e4023d549c3971fbaeead"},
        {"1024 bytes", Pattern(1024), "a66351d9c8f941b70a02eaf9c41e69c3"},
        {"1025 bytes", Pattern(1025), "ee57403eb3428e1a0be41fad4a70b174"},
        {"one full read block then an empty read", Pattern(kDigestBlockSize),
         "55f3da07043d8f6f30808f9309120b1d"},
        {"one byte more than a read block", Pattern(kDigestBlockSize + 1),
         "8bbe2ba9b420c53493027ed87dbc57c8"},
    };
    test::TempDir dir;
    for (const DigestCase& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path file = dir.Write("file.bin", c.content);
        Md5Digest digest = Filled(0xAA);
        const std::optional<std::string> text = ComputeFileDigest(file, digest);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, c.hex);
        EXPECT_EQ(DigestToHex(digest), c.hex);
        EXPECT_EQ(QueryFileSize(file), static_cast<std::int64_t>(c.content.size()));
    }
}

// Whatever the reason for failing, the caller's bytes keep their value: the sync compares them
// with a record's digest and must not see a half-written or zeroed one.
TEST(FileDigest, FailureLeavesCallerBufferAndReportsSize) {
    test::TempDir dir;
    dir.Write("folder/inside.txt", "x");

    // A name that is too long for the platform's conversion, although the file exists.
    fs::path deep = dir.Path();
    while (deep.native().size() <= kMaxDigestPathLength) {
        deep /= std::string(200, 'd');
    }
    fs::create_directories(deep);
    const fs::path longName = deep / "file.bin";
    dir.Write(fs::relative(longName, dir.Path()), "content");
    ASSERT_TRUE(fs::exists(longName));

    struct FailureCase {
        const char* label;
        fs::path name;
        std::int64_t size;
    };
    const FailureCase cases[] = {
        {"missing file", dir.Path() / "missing.bin", -1},
        {"folder", dir.Path() / "folder", 0},
        {"name too long", longName, -1},
        {"empty name", fs::path(), -1},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        Md5Digest digest = Filled(0xAA);
        EXPECT_FALSE(ComputeFileDigest(c.name, digest).has_value());
        EXPECT_EQ(digest, Filled(0xAA));
        EXPECT_EQ(QueryFileSize(c.name), c.size);
    }
}

} // namespace
} // namespace korvane

namespace korvane {
namespace {

// One opening of the file must tell what a look at its size and a digest of its content tell,
// whatever the file: sizes around the read block (a short read ends a file of known size), a
// folder, a pipe (never waited on), a link, a missing one. And no digest is taken unless wanted.
TEST(ObserveFileContent, TellsWhatTheSizeAndTheDigestTell) {
    test::TempDir dir;
    std::vector<fs::path> paths;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kDigestBlockSize - 1, kDigestBlockSize,
                             kDigestBlockSize + 1, 3 * kDigestBlockSize}) {
        const fs::path relative = "f" + std::to_string(size);
        dir.Write(relative, Pattern(size));
        paths.push_back(dir.Path() / relative);
    }
    fs::create_directory(dir.Path() / "folder");
    paths.push_back(dir.Path() / "folder");
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((dir.Path() / "pipe").c_str(), 0600), 0);
    paths.push_back(dir.Path() / "pipe");
    fs::create_symlink(dir.Path() / "f1", dir.Path() / "link");
    paths.push_back(dir.Path() / "link");
#endif
    paths.push_back(dir.Path() / "missing");
    for (const fs::path& path : paths) {
        SCOPED_TRACE(path.filename().string());
        const std::int64_t size = QueryFileSize(path);
        std::array<std::uint8_t, kDigestSize> expected{};
        const bool digestible = ComputeFileDigest(path, expected).has_value();
        const SizeAndDigest seen = ObserveFileContent(path, [](std::int64_t) { return true; });
        EXPECT_EQ(seen.size, size);
        ASSERT_EQ(seen.digest.has_value(), digestible);
        if (digestible) {
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), seen.digest->begin()));
        }
        std::int64_t asked = -2;
        const SizeAndDigest unwanted = ObserveFileContent(path, [&](std::int64_t s) {
            asked = s;
            return false;
        });
        EXPECT_EQ(unwanted.size, size);
        EXPECT_FALSE(unwanted.digest);
        EXPECT_EQ(asked, size);
    }
}

// The digest taken on its own thread equals the one taken in line, however the bytes arrive.
TEST(BackgroundMd5, MatchesTheDigestOfTheSameBytes) {
    const std::string content = Pattern((3u << 20) + 12345);
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{7000}, std::size_t{256} << 10, content.size()}) {
        SCOPED_TRACE(piece);
        BackgroundMd5 background;
        for (std::size_t at = 0; at < content.size(); at += piece) {
            ASSERT_TRUE(
                background.Update(content.data() + at, std::min(piece, content.size() - at)));
        }
        Md5Stream inLine;
        inLine.Update(content.data(), content.size());
        EXPECT_EQ(background.Finish(), inLine.Finish());
    }
    BackgroundMd5 empty;
    EXPECT_EQ(DigestToHex(*empty.Finish()), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_FALSE(empty.Update("x", 1)); // finished: nothing more is taken
}

// Blocks handed whole, reused from those already digested, and bytes added in between keep their
// order: the digest equals the one taken in line.
TEST(BackgroundMd5, BlocksHandedWholeKeepTheirOrder) {
    const std::string content = Pattern((5u << 20) + 999);
    BackgroundMd5 background;
    std::size_t at = 0;
    for (int round = 0; at < content.size(); ++round) {
        if (round % 3 == 2) {
            const std::size_t piece = std::min<std::size_t>(1000, content.size() - at);
            ASSERT_TRUE(background.Update(content.data() + at, piece));
            at += piece;
            continue;
        }
        std::vector<unsigned char> block = background.TakeBlock();
        ASSERT_TRUE(block.empty());
        ASSERT_GE(block.capacity(), BackgroundMd5::kBlock);
        const std::size_t piece = std::min(BackgroundMd5::kBlock, content.size() - at);
        block.insert(block.end(), content.data() + at, content.data() + at + piece);
        ASSERT_TRUE(background.Add(std::move(block)));
        at += piece;
    }
    Md5Stream inLine;
    inLine.Update(content.data(), content.size());
    EXPECT_EQ(background.Finish(), inLine.Finish());
    EXPECT_FALSE(background.Add(std::vector<unsigned char>(1))); // finished
}

} // namespace
} // namespace korvane
