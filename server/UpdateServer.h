#pragma once

// korvane-server's HTTP side: the update, get, registration, manual and log scripts below
// "script/", the policy site below "priv-policy/usr-reg/", and the files their answers point to
// (the new updater, the manual). One process serves many devices at once from a thread pool.
//
// Use in-process (tests, tools):
//   ServerOptions options;
//   options.distDir = ...; options.dataDir = ...; options.port = 0; // any free port
//   UpdateServer server(options);
//   std::string error;
//   if (!server.Start(error)) { ... }
//   ... requests to server.BaseUrl() ...
//   server.Stop(); // also done by the destructor

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace korvane::server {

struct ServerOptions {
    std::filesystem::path distDir; // the files every device receives
    std::filesystem::path dataDir; // database and received logs; created when missing
    std::string host = "127.0.0.1";
    int port = 8080; // 0: any free port (see UpdateServer::Port)
    // Updaters older than this get the client-update answer pointing at clientFile.
    std::optional<std::int64_t> minClient;
    std::filesystem::path clientFile;
    std::filesystem::path manualFile; // the PDF the manual script names; empty: none
    std::filesystem::path policyDir;  // own policy pages; empty: the built-in ones
    std::size_t maxBodyBytes = 64u << 20;
    std::chrono::seconds sessionLifetime{3600};
    std::ostream* log = nullptr; // one line per request and event; null: silent
};

class UpdateServer {
public:
    explicit UpdateServer(ServerOptions options);
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // Checks the options, opens the data folder, reads the distribution once and starts serving
    // on a thread of its own. False with a reason in `error` when any of it fails; then nothing
    // is listening.
    bool Start(std::string& error);
    // Stops serving and waits for the serving thread; harmless when not started.
    void Stop();

    // The bound port (the chosen one when the options asked for 0); 0 before Start.
    int Port() const;
    // "http://HOST:PORT/", the base URL of the scripts and of the policy site.
    std::string BaseUrl() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace korvane::server
