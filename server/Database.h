#pragma once

// The server's state in one SQLite file, DATA/korvane.db: the devices with their password hashes
// and registration states, the registrations received, the log files received, and the size and
// MD5 of every distribution file (so a restart does not read the whole distribution again).
// One connection, used under a mutex: every call is safe from any thread.

#include "server/RequestForms.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace korvane::server {

enum class DeviceState { Registered, Unregistered, Pending };

std::string_view StateName(DeviceState state);
std::optional<DeviceState> StateFromName(std::string_view name);

struct Device {
    std::string serial;
    std::string passwordRecord; // PasswordHash's record, never the password
    DeviceState state = DeviceState::Unregistered;
    bool notify = false;
    std::string lastSeen; // UTC, ISO 8601; empty before the first update request
};

struct StoredRegistration {
    std::string serial;
    std::string received; // UTC, ISO 8601
    Registration form;
};

struct StoredLog {
    std::string serial;
    std::string folder; // "/"-separated, empty for the device's log folder itself
    std::string name;
    std::int64_t size = 0;
    std::string received;
};

struct CachedDigest {
    std::int64_t size = 0;
    std::int64_t modified = 0; // the file's time, in the file clock's ticks
    std::string md5;           // 16 raw bytes
};

class Database {
public:
    // The file name below the data folder.
    static constexpr const char* kFileName = "korvane.db";

    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens (creating when `create`) the database of the data folder; null with a reason in
    // `error` when it cannot be opened or its tables cannot be made.
    static std::unique_ptr<Database> Open(const std::filesystem::path& dataDir, bool create,
                                          std::string& error);

    // Adds the device, or replaces the password and state of an existing one. False on failure;
    // `replaced` tells which happened.
    bool PutDevice(std::string_view serial, std::string_view passwordRecord, DeviceState state,
                   bool& replaced);
    std::optional<Device> FindDevice(std::string_view serial);
    // False when the device does not exist or the write fails.
    bool SetState(std::string_view serial, DeviceState state);
    // Records an update request of a device that logged in.
    bool TouchDevice(std::string_view serial, bool notify);
    std::vector<Device> Devices();

    // Stores the registration and sets the device to pending, both or neither.
    bool AddRegistration(std::string_view serial, const Registration& registration);
    std::vector<StoredRegistration> Registrations(std::string_view serial);

    bool AddLog(std::string_view serial, std::string_view folder, std::string_view name,
                std::int64_t size);
    std::vector<StoredLog> Logs(std::string_view serial);

    using NamedDigest = std::pair<std::string, CachedDigest>;
    std::vector<NamedDigest> Digests();
    // Stores the digests of `put`, each replacing one of the same name, and removes those named
    // in `removed`: in one transaction, all or nothing.
    bool UpdateDigests(const std::vector<NamedDigest>& put,
                       const std::vector<std::string>& removed);

    // The last SQLite error text.
    std::string LastError();

private:
    explicit Database(sqlite3* db) : m_db(db) {}
    bool Execute(const char* sql);

    std::mutex m_mutex;
    sqlite3* m_db;
};

} // namespace korvane::server
