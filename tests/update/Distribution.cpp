/*
 * Scripts the server side of an update run: the update script answers with a binary list built
 * from the files, the get script serves each file by its index, and the log scripts answer empty.
 * Helpers also build MD5s and ver.dat bytes for tests that preset local state.
 */
#include "tests/update/Distribution.h"

#include "update/protocol/FileDigest.h"

namespace korvane::test {

Md5Digest Md5Of(std::string_view content) {
    Md5Stream stream;
    stream.Update(content.data(), content.size());
    return *stream.Finish();
}

std::string VersionFileBytes(const std::vector<UpdateRecord>& records) {
    // Records are packed back to back at kUpdateRecordSize bytes each, little-endian here, whereas
    // the list answer encodes them big-endian.
    std::string bytes(records.size() * kUpdateRecordSize, '\0');
    for (std::size_t i = 0; i < records.size(); ++i) {
        EncodeRecord(records[i], SizeOrder::LittleEndian,
                     std::span<std::uint8_t, kUpdateRecordSize>(
                         reinterpret_cast<std::uint8_t*>(bytes.data()) + i * kUpdateRecordSize,
                         kUpdateRecordSize));
    }
    return bytes;
}

UpdateRecord Distribution::RecordOf(const DistFile& file) {
    UpdateRecord record;
    SetRecordName(record, file.name);
    record.size = static_cast<std::uint32_t>(file.content.size());
    record.revision.fill(file.revision);
    record.checkByHistory = file.checkByHistory;
    record.digest = Md5Of(file.content);
    return record;
}

std::string Distribution::ListAnswer() const {
    std::string answer = "L";
    // The list starts with "L", a zero byte and the file count as two bytes, high byte first:
    // three files give L, 0, 0, 3 before the records.
    answer += '\0';
    answer += static_cast<char>(files.size() >> 8);
    answer += static_cast<char>(files.size() & 0xFF);
    for (const DistFile& file : files) {
        std::array<std::uint8_t, kUpdateRecordSize> bytes;
        EncodeRecord(RecordOf(file), SizeOrder::BigEndian, bytes);
        answer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return answer;
}

Distribution::Distribution(TestHttpServer& server) : m_server(server) {
    // The responders read files and updateAnswer at request time, so a test may change them after
    // construction; the Distribution must outlive the requests.
    server.Answer("/script/update.php", [this](const ReceivedRequest&) {
        if (updateAnswer) {
            return *updateAnswer;
        }
        ScriptedAnswer answer = Body(ListAnswer());
        answer.headers = {{"Set-Cookie", "run=1; Path=/"}};
        return answer;
    });
    server.Answer("/script/get.php", [this](const ReceivedRequest& request) {
        // The index is whatever follows the first '=' in the body; "-1" marks the closing request
        // and gets an empty 200.
        const std::string index = request.body.substr(request.body.find('=') + 1);
        if (index == "-1") {
            return ScriptedAnswer{};
        }
        const std::size_t i = std::stoul(index);
        if (i >= files.size()) {
            return ScriptedAnswer{};
        }
        if (files[i].download) {
            return *files[i].download;
        }
        return Body("BF" + files[i].content);
    });
    server.Answer("/script/logsetdir.php", Body(""));
    server.Answer("/script/logupload.php", Body(""));
}

std::vector<std::string> Distribution::GetRequests() const {
    std::vector<std::string> indexes;
    for (const ReceivedRequest& request : m_server.Requests()) {
        if (request.path == "/script/get.php") {
            indexes.push_back(request.body.substr(request.body.find('=') + 1));
        }
    }
    return indexes;
}

} // namespace korvane::test
