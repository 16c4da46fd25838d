/*
 * Keeps the server's state behind one SQLite connection and a mutex. Each public method locks the
 * mutex, builds a Statement (prepare, bind, step, finalise in its destructor) and copies rows into
 * plain structs. Open makes the folder when asked, opens the file and sets a busy time-out, WAL
 * and foreign keys. It then creates any of the four tables that are missing. Writes that must
 * happen together, a registration with the device's pending state or a batch of digests, run in
 * BEGIN IMMEDIATE and roll back at the first failure. Every time stamp comes from SQLite's own
 * clock, in UTC.
 */
#include "server/Database.h"

#include <sqlite3.h>

#include <initializer_list>
#include <system_error>
#include <variant>

namespace korvane::server {

namespace {

// With foreign keys on (set in Open), deleting a device deletes its registrations and logs, and a
// registration or log for an unknown serial is refused. The state texts in the CHECK must match
// StateName.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS devices (
    serial    TEXT PRIMARY KEY,
    password  TEXT NOT NULL,
    state     TEXT NOT NULL CHECK (state IN ('registered', 'unregistered', 'pending')),
    notify    INTEGER NOT NULL DEFAULT 0,
    last_seen TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS registrations (
    id          INTEGER PRIMARY KEY,
    serial      TEXT NOT NULL REFERENCES devices (serial) ON DELETE CASCADE,
    received    TEXT NOT NULL,
    language    TEXT NOT NULL,
    name        TEXT NOT NULL,
    company     TEXT NOT NULL,
    distributor TEXT NOT NULL,
    zip         TEXT NOT NULL,
    address1    TEXT NOT NULL,
    address2    TEXT NOT NULL,
    phone       TEXT NOT NULL,
    fax         TEXT NOT NULL,
    email       TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS logs (
    id       INTEGER PRIMARY KEY,
    serial   TEXT NOT NULL REFERENCES devices (serial) ON DELETE CASCADE,
    folder   TEXT NOT NULL,
    name     TEXT NOT NULL,
    size     INTEGER NOT NULL,
    received TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS file_digests (
    name     TEXT PRIMARY KEY,
    size     INTEGER NOT NULL,
    modified INTEGER NOT NULL,
    md5      BLOB NOT NULL
);
)sql";

// Spliced into the SQL text rather than bound, so the time is taken when the statement runs, in
// the form YYYY-MM-DDTHH:MM:SSZ.
constexpr const char* kNow = "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";

using Value = std::variant<std::string_view, std::int64_t>;

// One prepared statement, finalised on every path.
class Statement {
public:
    // Binds `values` in order to parameters 1, 2 and so on. Text is copied by SQLite
    // (SQLITE_TRANSIENT), so the views need not outlive the constructor. The first failure stops
    // binding and leaves m_ok false, after which Step returns false and Run fails.
    Statement(sqlite3* db, const std::string& sql, std::initializer_list<Value> values) {
        m_ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &m_statement, nullptr) == SQLITE_OK;
        int index = 1;
        for (const Value& value : values) {
            if (!m_ok) {
                break;
            }
            if (const auto* text = std::get_if<std::string_view>(&value)) {
                m_ok = sqlite3_bind_text(m_statement, index, text->data(),
                                         static_cast<int>(text->size()),
                                         SQLITE_TRANSIENT) == SQLITE_OK;
            } else {
                m_ok = sqlite3_bind_int64(m_statement, index, std::get<std::int64_t>(value)) ==
                       SQLITE_OK;
            }
            ++index;
        }
    }
    // After a failed prepare the handle is null, and finalising null does nothing.
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // True while a row is available.
    bool Step() {
        if (!m_ok) {
            return false;
        }
        const int result = sqlite3_step(m_statement);
        if (result == SQLITE_ROW) {
            return true;
        }
        m_ok = result == SQLITE_DONE;
        return false;
    }
    // Runs a statement that returns no rows.
    bool Run() {
        // A statement that does return a row still counts as run.
        Step();
        return m_ok;
    }
    bool Ok() const { return m_ok; }

    // Bytes are read after the text pointer, so they measure the text as converted. A NULL column
    // gives an empty string.
    std::string Text(int column) const {
        const auto* text = sqlite3_column_text(m_statement, column);
        const int size = sqlite3_column_bytes(m_statement, column);
        return text == nullptr ? std::string()
                               : std::string(reinterpret_cast<const char*>(text),
                                             static_cast<std::size_t>(size));
    }
    // A zero-length blob also comes back as a null pointer and so as an empty string.
    std::string Blob(int column) const {
        const void* blob = sqlite3_column_blob(m_statement, column);
        const int size = sqlite3_column_bytes(m_statement, column);
        return blob == nullptr
                   ? std::string()
                   : std::string(static_cast<const char*>(blob), static_cast<std::size_t>(size));
    }
    // A NULL column reads as 0.
    std::int64_t Integer(int column) const { return sqlite3_column_int64(m_statement, column); }

    sqlite3_stmt* Handle() { return m_statement; }

private:
    sqlite3_stmt* m_statement = nullptr;
    bool m_ok = false;
};

// The column order must match the SELECTs of FindDevice and Devices. State text that names no
// state reads as Unregistered.
Device ReadDevice(const Statement& row) {
    Device device;
    device.serial = row.Text(0);
    device.passwordRecord = row.Text(1);
    device.state = StateFromName(row.Text(2)).value_or(DeviceState::Unregistered);
    device.notify = row.Integer(3) != 0;
    device.lastSeen = row.Text(4);
    return device;
}

} // namespace

// The trailing return covers a value outside the three enumerators.
std::string_view StateName(DeviceState state) {
    switch (state) {
    case DeviceState::Registered:
        return "registered";
    case DeviceState::Unregistered:
        return "unregistered";
    case DeviceState::Pending:
        return "pending";
    }
    return "unregistered";
}

// Inverse of StateName found by trying each state; any other text, including different case, gives
// nullopt.
std::optional<DeviceState> StateFromName(std::string_view name) {
    for (const DeviceState state :
         {DeviceState::Registered, DeviceState::Unregistered, DeviceState::Pending}) {
        if (StateName(state) == name) {
            return state;
        }
    }
    return std::nullopt;
}

// Every Statement finalises itself in its scope, so none is open here.
Database::~Database() {
    sqlite3_close(m_db);
}

std::unique_ptr<Database> Database::Open(const std::filesystem::path& dataDir, bool create,
                                         std::string& error) {
    std::error_code ec;
    if (create) {
        // A failure to create is not reported here; the is_directory check that follows decides.
        std::filesystem::create_directories(dataDir, ec);
    }
    if (!std::filesystem::is_directory(dataDir, ec)) {
        error = "data folder " + dataDir.string() + " does not exist";
        return nullptr;
    }
    const std::string file = (dataDir / kFileName).string();
    sqlite3* db = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // A failed open can still return a handle carrying the message, so it is closed here;
        // closing null does nothing.
        error = "cannot open " + file + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    // From here the Database owns the handle, and each early return closes it through the
    // destructor.
    std::unique_ptr<Database> database(new Database(db));
    // The admin commands run in other processes while the server serves: wait for their locks
    // rather than failing at once. WAL lets them read while the server writes.
    sqlite3_busy_timeout(db, 5000);
    // WAL is kept in the file itself, but foreign_keys holds only for this connection, so it is
    // set at every open. The schema's IF NOT EXISTS leaves an existing file's data as it is.
    if (!database->Execute("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;") ||
        !database->Execute(kSchema)) {
        error = "cannot prepare " + file + ": " + database->LastError();
        return nullptr;
    }
    return database;
}

// Does not lock: its callers either hold m_mutex or, in Open, hold the only reference.
bool Database::Execute(const char* sql) {
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string Database::LastError() {
    std::lock_guard lock(m_mutex);
    return sqlite3_errmsg(m_db);
}

// `replaced` comes from the SELECT run before the upsert, both under one lock. An existing row
// keeps its notify and last_seen; only password and state change.
bool Database::PutDevice(std::string_view serial, std::string_view passwordRecord,
                         DeviceState state, bool& replaced) {
    std::lock_guard lock(m_mutex);
    Statement existing(m_db, "SELECT 1 FROM devices WHERE serial = ?", {serial});
    replaced = existing.Step();
    if (!existing.Ok()) {
        return false;
    }
    Statement put(m_db,
                  "INSERT INTO devices (serial, password, state) VALUES (?, ?, ?) "
                  "ON CONFLICT (serial) DO UPDATE SET password = excluded.password, "
                  "state = excluded.state",
                  {serial, passwordRecord, StateName(state)});
    return put.Run();
}

// A failed query and an unknown serial both give nullopt.
std::optional<Device> Database::FindDevice(std::string_view serial) {
    std::lock_guard lock(m_mutex);
    Statement row(m_db,
                  "SELECT serial, password, state, notify, last_seen FROM devices "
                  "WHERE serial = ?",
                  {serial});
    if (!row.Step()) {
        return std::nullopt;
    }
    return ReadDevice(row);
}

bool Database::SetState(std::string_view serial, DeviceState state) {
    std::lock_guard lock(m_mutex);
    Statement update(m_db, "UPDATE devices SET state = ? WHERE serial = ?",
                     {StateName(state), serial});
    // SQLite counts a matched row as changed even when the state was already the same, so 0
    // changes means only an unknown serial.
    return update.Run() && sqlite3_changes(m_db) == 1;
}

// An unknown serial updates nothing and still returns true.
bool Database::TouchDevice(std::string_view serial, bool notify) {
    std::lock_guard lock(m_mutex);
    Statement update(m_db,
                     std::string("UPDATE devices SET notify = ?, last_seen = ") + kNow +
                         " WHERE serial = ?",
                     {std::int64_t{notify ? 1 : 0}, serial});
    return update.Run();
}

// An error partway through returns the rows read so far.
std::vector<Device> Database::Devices() {
    std::lock_guard lock(m_mutex);
    std::vector<Device> devices;
    Statement rows(m_db,
                   "SELECT serial, password, state, notify, last_seen FROM devices "
                   "ORDER BY serial",
                   {});
    while (rows.Step()) {
        devices.push_back(ReadDevice(rows));
    }
    return devices;
}

bool Database::AddRegistration(std::string_view serial, const Registration& registration) {
    std::lock_guard lock(m_mutex);
    // IMMEDIATE takes the write lock at once, waiting up to the busy time-out, so no other writer
    // can come between the insert and the update.
    if (!Execute("BEGIN IMMEDIATE")) {
        return false;
    }
    const auto& f = registration.fields;
    Statement insert(
        m_db,
        std::string("INSERT INTO registrations (serial, received, language, name, "
                    "company, distributor, zip, address1, address2, phone, fax, "
                    "email) VALUES (?, ") +
            kNow + ", ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {serial, registration.language, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]});
    bool ok = insert.Run();
    if (ok) {
        Statement update(m_db, "UPDATE devices SET state = 'pending' WHERE serial = ?", {serial});
        // One changed row proves the device exists; with 0 the inserted registration is rolled
        // back too.
        ok = update.Run() && sqlite3_changes(m_db) == 1;
    }
    if (!ok) {
        Execute("ROLLBACK");
        return false;
    }
    return Execute("COMMIT");
}

// Oldest first by id; columns 3 onward refill `fields` in their insertion order.
std::vector<StoredRegistration> Database::Registrations(std::string_view serial) {
    std::lock_guard lock(m_mutex);
    std::vector<StoredRegistration> registrations;
    Statement rows(m_db,
                   "SELECT serial, received, language, name, company, distributor, zip, "
                   "address1, address2, phone, fax, email FROM registrations WHERE serial = ? "
                   "ORDER BY id",
                   {serial});
    while (rows.Step()) {
        StoredRegistration stored;
        stored.serial = rows.Text(0);
        stored.received = rows.Text(1);
        stored.form.language = rows.Text(2);
        for (std::size_t i = 0; i < stored.form.fields.size(); ++i) {
            stored.form.fields[i] = rows.Text(3 + static_cast<int>(i));
        }
        registrations.push_back(std::move(stored));
    }
    return registrations;
}

// Fails for a serial that has no device row, because of the foreign key.
bool Database::AddLog(std::string_view serial, std::string_view folder, std::string_view name,
                      std::int64_t size) {
    std::lock_guard lock(m_mutex);
    Statement insert(m_db,
                     std::string("INSERT INTO logs (serial, folder, name, size, received) "
                                 "VALUES (?, ?, ?, ?, ") +
                         kNow + ")",
                     {serial, folder, name, size});
    return insert.Run();
}

std::vector<StoredLog> Database::Logs(std::string_view serial) {
    std::lock_guard lock(m_mutex);
    std::vector<StoredLog> logs;
    Statement rows(m_db,
                   "SELECT serial, folder, name, size, received FROM logs WHERE serial = ? "
                   "ORDER BY id",
                   {serial});
    while (rows.Step()) {
        logs.push_back({rows.Text(0), rows.Text(1), rows.Text(2), rows.Integer(3), rows.Text(4)});
    }
    return logs;
}

// Rows come in no particular order, and md5 comes back as stored, whatever its length.
std::vector<Database::NamedDigest> Database::Digests() {
    std::lock_guard lock(m_mutex);
    std::vector<NamedDigest> digests;
    Statement rows(m_db, "SELECT name, size, modified, md5 FROM file_digests", {});
    while (rows.Step()) {
        digests.emplace_back(rows.Text(0),
                             CachedDigest{rows.Integer(1), rows.Integer(2), rows.Blob(3)});
    }
    return digests;
}

bool Database::UpdateDigests(const std::vector<NamedDigest>& put,
                             const std::vector<std::string>& removed) {
    std::lock_guard lock(m_mutex);
    // Nothing to write opens no transaction.
    if (put.empty() && removed.empty()) {
        return true;
    }
    // One commit for all: a commit is a write to the disk, waited for.
    if (!Execute("BEGIN IMMEDIATE")) {
        return false;
    }
    bool ok = true;
    if (!put.empty()) {
        // One statement is prepared and then reset and rebound for each row, rather than prepared
        // again per row.
        Statement statement(m_db,
                            "INSERT OR REPLACE INTO file_digests (name, size, modified, md5) "
                            "VALUES (?, ?, ?, ?)",
                            {});
        sqlite3_stmt* const row = statement.Handle();
        ok = statement.Ok();
        for (auto it = put.begin(); ok && it != put.end(); ++it) {
            const auto& [name, digest] = *it;
            // The reset comes before binding so that the previous row's step is finished. OR
            // REPLACE swaps any row with the same name.
            ok = sqlite3_reset(row) == SQLITE_OK &&
                 sqlite3_bind_text(row, 1, name.data(), static_cast<int>(name.size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK &&
                 sqlite3_bind_int64(row, 2, digest.size) == SQLITE_OK &&
                 sqlite3_bind_int64(row, 3, digest.modified) == SQLITE_OK &&
                 sqlite3_bind_blob(row, 4, digest.md5.data(), static_cast<int>(digest.md5.size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK &&
                 sqlite3_step(row) == SQLITE_DONE;
        }
    }
    if (ok && !removed.empty()) {
        // Deleting a name that is not stored is not an error.
        Statement statement(m_db, "DELETE FROM file_digests WHERE name = ?", {});
        sqlite3_stmt* const row = statement.Handle();
        ok = statement.Ok();
        for (auto it = removed.begin(); ok && it != removed.end(); ++it) {
            ok = sqlite3_reset(row) == SQLITE_OK &&
                 sqlite3_bind_text(row, 1, it->data(), static_cast<int>(it->size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK &&
                 sqlite3_step(row) == SQLITE_DONE;
        }
    }
    // A failure in either loop rolls back the puts and removals together.
    if (!ok) {
        Execute("ROLLBACK");
        return false;
    }
    return Execute("COMMIT");
}

} // namespace korvane::server
