#pragma once

// A korvane-server running in-process on 127.0.0.1 with a distribution and a data folder of its
// own, and an updater-side client built on the updater's own HttpTransfer.

#include "net/HttpTransfer.h"
#include "server/Database.h"
#include "server/PasswordHash.h"
#include "server/UpdateServer.h"
#include "tests/support/TempDir.h"
#include "text/Utf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace korvane::server::test {

namespace fs = std::filesystem;

class ServerHarness {
public:
    ServerHarness() {
        options.distDir = dir.Path() / "dist";
        options.dataDir = dir.Path() / "data";
        options.port = 0;
        fs::create_directories(options.distDir);
    }

    // Writes a distribution file (a relative path with "/").
    void Put(const std::string& relative, const std::string& content) const {
        dir.Write(fs::path("dist") / relative, content);
    }

    // Offers `program` as the new updater to devices older than version 341.
    void OfferClient(const std::string& program) {
        Put("new_korvane.exe", program);
        options.minClient = 341;
        options.clientFile = options.distDir / "new_korvane.exe";
    }

    void Start() {
        server = std::make_unique<UpdateServer>(options);
        std::string error;
        ASSERT_TRUE(server->Start(error)) << error;
        database = Database::Open(options.dataDir, false, error);
        ASSERT_TRUE(database) << error;
    }

    // Few iterations keep the tests quick; the server reads the cost from the record.
    void AddDevice(const std::string& serial, const std::string& password,
                   DeviceState state = DeviceState::Registered) const {
        bool replaced = false;
        ASSERT_TRUE(database->PutDevice(serial, HashPassword(password, 1000), state, replaced));
    }

    std::string Url(const std::string& path) const { return server->BaseUrl() + path; }
    std::string Authority() const { return "127.0.0.1:" + std::to_string(server->Port()); }

    korvane::test::TempDir dir;
    ServerOptions options;
    std::unique_ptr<UpdateServer> server;
    std::unique_ptr<Database> database;
};

// One updater transfer: cookies kept across its requests, as in an update run.
class Client {
public:
    explicit Client(const ServerHarness& harness) : m_harness(harness) {
        EXPECT_TRUE(transfer.Open());
    }

    // Posts `body` unencoded to the script and returns the answer's body.
    std::string Post(const std::string& path, const std::string& body) {
        transfer.ClearParams();
        transfer.SetUrl(std::string_view(m_harness.Url(path)));
        transfer.AppendParam(Utf8ToUtf16(body));
        EXPECT_EQ(transfer.Perform(), 0) << path;
        return std::string(transfer.Response().text());
    }
    // A GET; only on a transfer that has not posted yet (libcurl keeps the POST otherwise).
    std::string Get(const std::string& url) {
        transfer.ClearParams();
        transfer.SetUrl(std::string_view(url));
        EXPECT_EQ(transfer.Perform(), 0) << url;
        return std::string(transfer.Response().text());
    }
    std::string Update(const std::string& serial, const std::string& password,
                       const std::string& version = "340") {
        return Post("script/update.php",
                    "serial=" + serial + "&pwd=" + password + "&clientversion=" + version);
    }
    long Status() const { return transfer.ResponseCode(); }

    HttpTransfer transfer;

private:
    const ServerHarness& m_harness;
};

} // namespace korvane::server::test
