#pragma once

// A server side for update runs in the tests: a list of files with their content, the "L" answer
// made from them, and the answers of the get script, scripted on the in-process test server.

#include "update/protocol/UpdateRecord.h"

#include "tests/support/TestHttpServer.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

// `size` bytes that are not one repeated byte, different for each `seed`: a file's old and new
// contents, told apart byte by byte.
inline std::string Pattern(char seed, std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(seed + static_cast<char>(i % 251));
    }
    return content;
}

struct DistFile {
    std::string name; // as in the list: backslashes
    std::string content;
    std::uint8_t checkByHistory = 0;
    std::uint8_t revision = 1; // every revision byte holds this value
    // What the get script answers instead of "BF" + content, when set.
    std::optional<ScriptedAnswer> download;
};

class Distribution {
public:
    explicit Distribution(TestHttpServer& server);

    // The files the list announces, in list order.
    std::vector<DistFile> files;
    // The update script's answer, when it is not the list of `files`.
    std::optional<ScriptedAnswer> updateAnswer;

    // The record the list carries for a file (size and digest of its content).
    static UpdateRecord RecordOf(const DistFile& file);
    // The "L" answer for `files`.
    std::string ListAnswer() const;

    // The indexes the get script was asked for, in order ("-1" for the closing request).
    std::vector<std::string> GetRequests() const;

private:
    TestHttpServer& m_server;
};

// The MD5 of `content`.
Md5Digest Md5Of(std::string_view content);

// ver.dat's bytes for `records`, as the updater writes them.
std::string VersionFileBytes(const std::vector<UpdateRecord>& records);

} // namespace korvane::test
