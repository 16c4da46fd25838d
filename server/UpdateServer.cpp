#include "server/UpdateServer.h"

#include "platform/AtomicFile.h"
#include "server/Connections.h"
#include "server/Database.h"
#include "server/Distribution.h"
#include "server/PasswordHash.h"
#include "server/PolicySite.h"
#include "server/RequestForms.h"
#include "server/ServerLog.h"
#include "server/SessionStore.h"

#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace korvane::server {

namespace fs = std::filesystem;

namespace {

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kBinary = "application/octet-stream";
constexpr std::string_view kClientPath = "/client/korvane.exe";
constexpr std::size_t kMaxFormBytes = 8192;
constexpr std::string_view kUnannouncedBody = "Error: a request body must announce its length\n";

// An answer the updater reads as an invalid response, with the reason for a person to read.
void Refuse(httplib::Response& res, int status, const std::string& reason) {
    res.status = status;
    res.set_content("Error: " + reason, kText);
}

// The Host header as the client sent it, for the absolute addresses in answers; none when it
// holds anything an address may not.
std::optional<std::string> RequestHost(const httplib::Request& req) {
    std::string host = req.get_header_value("Host");
    if (host.empty()) {
        host = req.local_addr + ":" + std::to_string(req.local_port);
    }
    if (host.size() > 255) {
        return std::nullopt;
    }
    for (const char c : host) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' &&
            c != '[' && c != ']') {
            return std::nullopt;
        }
    }
    return host;
}

// The name under which the manual is published: its own when that is plain, else manual.pdf.
std::string PublishedManualName(const fs::path& manual) {
    const std::string name = manual.filename().string();
    return IsPlainName(name) ? name : "manual.pdf";
}

// Streams `prefix` and then the file, from the page cache to the socket (the server's connections
// send files themselves). False when the file cannot be opened.
bool ServeFile(httplib::Response& res, const fs::path& path, std::string prefix,
               const char* contentType) {
    struct Source {
        int fd = -1;
        std::string prefix;
        ~Source() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    };
    auto source = std::make_shared<Source>();
    source->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status {};
    if (source->fd < 0 || ::fstat(source->fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    source->prefix = std::move(prefix);
    const std::size_t length = source->prefix.size() + static_cast<std::size_t>(status.st_size);
    if (length == 0) {
        // Nothing to stream (a file emptied while a new one is put in place): an empty answer.
        res.set_content("", contentType);
        return true;
    }
    if (Connection* connection = CurrentConnection()) {
        PrepareFileAnswer(*connection);
    }
    res.set_content_provider(
        length, contentType,
        [source](std::size_t offset, std::size_t wanted, httplib::DataSink& sink) {
            Connection* connection = CurrentConnection();
            if (connection == nullptr) {
                return false;
            }
            // The part of the prefix asked for (a range may end inside it), then the file's.
            const std::size_t prefixSize = source->prefix.size();
            const std::string_view head =
                std::string_view(source->prefix).substr(std::min(offset, prefixSize), wanted);
            const std::size_t end = offset + head.size();
            const std::size_t fileOffset = end > prefixSize ? end - prefixSize : 0;
            return SendFileSlice(*connection, sink, head, source->fd,
                                 static_cast<off_t>(fileOffset), wanted - head.size());
        });
    return true;
}

// Sends bytes that many answers share, straight from where they are kept.
void SendShared(httplib::Response& res, std::shared_ptr<const std::string> bytes,
                const char* contentType) {
    const std::size_t length = bytes->size();
    res.set_content_provider(length, contentType,
                             [bytes = std::move(bytes)](std::size_t offset, std::size_t wanted,
                                                        httplib::DataSink& sink) {
                                 return sink.write(bytes->data() + offset,
                                                   std::min(wanted, bytes->size() - offset));
                             });
}

// Reads the body into `request` as httplib does for a handler that takes no reader: the whole of
// it into `body`, or the parts of a multipart form into `files`. False when it cannot be read;
// httplib has then set the status (413 over the size cap, 400 for a malformed body).
bool ReadBody(httplib::Request& request, const httplib::ContentReader& content) {
    if (request.is_multipart_form_data()) {
        auto part = request.files.end();
        return content(
            [&](const httplib::MultipartFormData& header) {
                part = request.files.emplace(header.name, header);
                return true;
            },
            [&](const char* data, std::size_t size) {
                part->second.content.append(data, size);
                return true;
            });
    }
    return content([&](const char* data, std::size_t size) {
        request.body.append(data, size);
        return true;
    });
}

// Reads a body to its end and keeps nothing of it. False when it holds more than `limit` bytes
// or cannot be read: then the rest of it is still on the connection.
bool DropBody(const httplib::Request& req, const httplib::ContentReader& content,
              std::size_t limit) {
    std::size_t total = 0;
    const auto drop = [&](const char*, std::size_t size) {
        total += size;
        return total <= limit;
    };
    if (req.is_multipart_form_data()) {
        return content([](const httplib::MultipartFormData&) { return true; }, drop);
    }
    return content(drop);
}

// Answers with `status` and `text`, then ends the connection: a content provider that fails
// after writing the whole answer ends it. For a request whose body is left unread, which the
// next request would otherwise be read from.
void AnswerAndClose(httplib::Response& res, int status, std::string text) {
    res.status = status;
    auto body = std::make_shared<const std::string>(std::move(text));
    res.set_content_provider(body->size(), "text/plain",
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 sink.write(body->data() + offset, body->size() - offset);
                                 return false;
                             });
}

// The answer to a body that does not announce its length. When some of it is left unread, the
// connection ends after the answer.
void RefuseUnannouncedBody(httplib::Response& res, bool wholeBodyRead) {
    if (wholeBodyRead) {
        res.status = 411;
        res.set_content(std::string(kUnannouncedBody), "text/plain");
        return;
    }
    AnswerAndClose(res, 411, std::string(kUnannouncedBody));
}

// The announced length of a body when it is a plain decimal number of at most `limit`; none for
// anything else (a sign, an overflow, more than the limit).
std::optional<std::size_t> AnnouncedLength(const std::string& text, std::size_t limit) {
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    std::size_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (value > limit) {
        return std::nullopt;
    }
    return value;
}

// Removes the staging files of uploads that a crash cut off, below `folder`: they are never
// completed. Links are removed as names, never followed.
std::size_t RemoveStagingFiles(const fs::path& folder) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        const std::string_view suffix = kStagingSuffix;
        if (name.size() <= suffix.size() || !name.ends_with(suffix)) {
            continue;
        }
        std::error_code typeError;
        const fs::file_status status = it->symlink_status(typeError);
        if (!typeError && (fs::is_regular_file(status) || fs::is_symlink(status)) &&
            fs::remove(path, typeError)) {
            ++removed;
        }
    }
    return removed;
}

} // namespace

struct UpdateServer::Impl {
    explicit Impl(ServerOptions serverOptions)
        : options(std::move(serverOptions)), log(options.log), sessions(options.sessionLifetime),
          policy(options.policyDir) {}

    bool Configure(std::string& error);
    void Route();

    using Script = void (Impl::*)(const httplib::Request&, httplib::Response&);
    // Takes the body of a POST, PUT or PATCH request and passes the request with its body to
    // `script`; null: no script has that path.
    void Receive(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& content, Script script);

    // The device when the serial number and password match one; else none, after the same time.
    std::optional<Device> Login(const std::string& serial, const std::string& password);
    // The live session of the request's cookie, and its id in `id`; none, with the refusal in
    // `res`, when there is none.
    std::optional<Session> SessionOf(const httplib::Request& req, httplib::Response& res,
                                     std::string& id);

    void Update(const httplib::Request& req, httplib::Response& res);
    void Get(const httplib::Request& req, httplib::Response& res);
    void Register(const httplib::Request& req, httplib::Response& res);
    void Manual(const httplib::Request& req, httplib::Response& res);
    void LogSetDir(const httplib::Request& req, httplib::Response& res);
    void LogUpload(const httplib::Request& req, httplib::Response& res);

    ServerOptions options;
    ServerLog log;
    std::unique_ptr<Database> database;
    std::unique_ptr<Distribution> distribution;
    SessionStore sessions;
    PolicySite policy;
    std::string manualName;
    std::unique_ptr<ConnectionServer> http;
    std::thread thread;
    std::atomic<bool> finished{false};
    int port = 0;
};

bool UpdateServer::Impl::Configure(std::string& error) {
    std::error_code ec;
    if (!fs::is_directory(options.distDir, ec)) {
        error = "--dist " + options.distDir.string() + " is not a folder";
        return false;
    }
    if (options.minClient.has_value() != !options.clientFile.empty()) {
        error = "--min-client and --client-file go together";
        return false;
    }
    if (!options.clientFile.empty() && !fs::is_regular_file(options.clientFile, ec)) {
        error = "--client-file " + options.clientFile.string() + " is not a file";
        return false;
    }
    if (!options.manualFile.empty() && !fs::is_regular_file(options.manualFile, ec)) {
        error = "--manual " + options.manualFile.string() + " is not a file";
        return false;
    }
    if (!options.policyDir.empty() && !fs::is_directory(options.policyDir, ec)) {
        error = "--policy " + options.policyDir.string() + " is not a folder";
        return false;
    }
    if (options.port < 0 || options.port > 65535) {
        error = "the port must be between 0 and 65535";
        return false;
    }
    database = Database::Open(options.dataDir, true, error);
    if (!database) {
        return false;
    }
    if (const std::size_t removed = RemoveStagingFiles(options.dataDir / "logs")) {
        log.Line("logs: removed " + std::to_string(removed) +
                 " staging files of uploads cut off earlier");
    }
    distribution = std::make_unique<Distribution>(options.distDir, database.get(), &log);
    std::string scanError;
    if (const auto first = distribution->Scan(scanError)) {
        log.Line("distribution: " + std::to_string(first->records.size()) + " files in " +
                 options.distDir.string());
    } else if (scanError == kNoFilesError) {
        log.Line("distribution: no file yet in " + options.distDir.string());
    } else {
        error = scanError;
        return false;
    }
    for (const fs::path& page : policy.PagesWithoutMarker()) {
        log.Line("policy: " + page.string() + " lacks the policy marker; updaters refuse it");
    }
    if (!options.manualFile.empty()) {
        manualName = PublishedManualName(options.manualFile);
    }
    return true;
}

std::optional<Device> UpdateServer::Impl::Login(const std::string& serial,
                                                const std::string& password) {
    auto device = database->FindDevice(serial);
    if (!device) {
        SpendVerificationTime(password);
        return std::nullopt;
    }
    if (!VerifyPassword(password, device->passwordRecord)) {
        return std::nullopt;
    }
    return device;
}

std::optional<Session> UpdateServer::Impl::SessionOf(const httplib::Request& req,
                                                     httplib::Response& res, std::string& id) {
    id = SessionIdFromCookies(req.get_header_value("Cookie"));
    auto session = id.empty() ? std::nullopt : sessions.Find(id);
    if (!session) {
        Refuse(res, 403, "no session; send the update request first");
    }
    return session;
}

void UpdateServer::Impl::Update(const httplib::Request& req, httplib::Response& res) {
    auto request = ParseUpdateRequest(req.body);
    if (!request) {
        return Refuse(res, 400, request.error);
    }
    const auto host = RequestHost(req);
    if (!host) {
        return Refuse(res, 400, "unusable Host header");
    }
    const UpdateRequest& update = *request.value;
    const auto device = Login(update.serial, update.password);
    if (!device) {
        log.Line("update: wrong login for serial " + update.serial);
        res.set_content("I: wrong serial number or password", kText);
        return;
    }

    Session session{device->serial, nullptr, {}};
    std::shared_ptr<const FileListSnapshot> list; // when the answer is the file list
    std::string answer;
    std::string event;
    if (options.minClient && update.clientVersion < *options.minClient) {
        answer = "Client Update: http://" + *host + std::string(kClientPath);
        event = "client update offered to version " + std::to_string(update.clientVersion);
    } else if (device->state == DeviceState::Unregistered) {
        answer = "U: registration required";
        event = "registration required";
    } else if (device->state == DeviceState::Pending) {
        answer = "P: registration waits for its confirmation";
        event = "registration pending";
    } else {
        std::string error;
        list = distribution->Scan(error);
        if (!list) {
            log.Line("update: no file list: " + error);
            return Refuse(res, 503, error);
        }
        session.files = list->files;
        event = "file list of " + std::to_string(list->records.size()) + " files";
    }
    // A client that still holds an older session starts afresh.
    if (const std::string old = SessionIdFromCookies(req.get_header_value("Cookie"));
        !old.empty()) {
        sessions.Remove(old);
    }
    const std::string id = sessions.Create(std::move(session));
    if (id.empty()) {
        return Refuse(res, 500, "cannot start a session");
    }
    database->TouchDevice(device->serial, update.notify);
    // No Max-Age: the server ends the session a while after its last use, while a fixed age in
    // the client's cookie store would cut off a long run (large files over a slow line).
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly");
    if (list) {
        SendShared(res, list->answer, kBinary);
    } else {
        res.set_content(answer, kText);
    }
    log.Line("update: serial " + device->serial + ": " + event + (update.batch ? " (batch)" : ""));
}

void UpdateServer::Impl::Get(const httplib::Request& req, httplib::Response& res) {
    std::string id;
    const auto session = SessionOf(req, res, id);
    if (!session) {
        return;
    }
    const auto index = ParseGetRequest(req.body);
    if (!index) {
        return Refuse(res, 400, index.error);
    }
    if (*index.value == -1) {
        log.Line("get: serial " + session->serial + ": run closed");
        res.set_content("", kBinary);
        return;
    }
    if (!session->files) {
        return Refuse(res, 409, "this session received no file list");
    }
    const auto at = static_cast<std::size_t>(*index.value);
    if (at >= session->files->size()) {
        return Refuse(res, 400,
                      "no file " + std::to_string(at) + " in this session's list of " +
                          std::to_string(session->files->size()));
    }
    const std::string& name = (*session->files)[at];
    if (!ServeFile(res, distribution->PathOf(name), "BF", kBinary)) {
        return Refuse(res, 410, name + " is no longer in the distribution");
    }
    log.Line("get: serial " + session->serial + ": " + name);
}

void UpdateServer::Impl::Register(const httplib::Request& req, httplib::Response& res) {
    std::string id;
    const auto session = SessionOf(req, res, id);
    if (!session) {
        return;
    }
    const auto registration = ParseRegistration(req.body);
    if (!registration) {
        return Refuse(res, 400, registration.error);
    }
    if (!database->AddRegistration(session->serial, *registration.value)) {
        return Refuse(res, 500, "the registration cannot be stored");
    }
    log.Line("register: serial " + session->serial + ": stored, waiting for confirmation");
    res.set_content(" Done", kText);
}

void UpdateServer::Impl::Manual(const httplib::Request& req, httplib::Response& res) {
    const auto login = ParseLoginRequest(req.body);
    if (!login) {
        return Refuse(res, 400, login.error);
    }
    const auto host = RequestHost(req);
    if (!host) {
        return Refuse(res, 400, "unusable Host header");
    }
    if (!Login(login.value->serial, login.value->password)) {
        return Refuse(res, 403, "wrong serial number or password");
    }
    if (manualName.empty()) {
        return Refuse(res, 404, "no manual is published");
    }
    res.set_content("PDF AT: http://" + *host + "/manual/" + manualName, kText);
}

void UpdateServer::Impl::LogSetDir(const httplib::Request& req, httplib::Response& res) {
    std::string id;
    if (!SessionOf(req, res, id)) {
        return;
    }
    const auto folder = ParseLogDirectory(req.body);
    if (!folder) {
        // The device does not look at this answer and goes on uploading: those uploads must not
        // land in the previous folder, where they could replace files of the same name.
        sessions.Update(id, [](Session& session) { session.logFolderRefused = true; });
        return Refuse(res, 400, folder.error);
    }
    sessions.Update(id, [&](Session& session) {
        session.logFolder = *folder.value;
        session.logFolderRefused = false;
    });
    res.set_content("", kText);
}

void UpdateServer::Impl::LogUpload(const httplib::Request& req, httplib::Response& res) {
    std::string id;
    const auto session = SessionOf(req, res, id);
    if (!session) {
        return;
    }
    if (!req.is_multipart_form_data() || !req.has_file("file") || !req.has_file("name")) {
        return Refuse(res, 400, "expected a multipart form with the parts file and name");
    }
    const httplib::MultipartFormData file = req.get_file_value("file");
    const std::string name = req.get_file_value("name").content;
    if (!IsSafeFileName(name)) {
        return Refuse(res, 400, "name is not a plain file name");
    }
    if (!IsSafeFileName(session->serial)) {
        return Refuse(res, 500, "the serial number cannot name a folder");
    }
    if (session->logFolderRefused) {
        return Refuse(res, 409,
                      "the folder of this upload was refused; the file stays on the device");
    }
    fs::path folder = options.dataDir / "logs" / session->serial;
    if (!session->logFolder.empty()) {
        folder /= fs::path(session->logFolder);
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Two uploads of the same file at once must not share a staging file: each gets its own.
    StagingFile staging;
    const fs::path target = folder / name;
    fs::path stagingPath = target;
    stagingPath += "." + RandomHex(8) + kStagingSuffix;
    if (ec || !staging.Open(stagingPath) ||
        !staging.Write(file.content.data(), file.content.size()) || !staging.Commit(target)) {
        return Refuse(res, 500, "the log file cannot be stored");
    }
    database->AddLog(session->serial, session->logFolder, name,
                     static_cast<std::int64_t>(file.content.size()));
    const std::string shown = session->logFolder.empty() ? name : session->logFolder + "/" + name;
    log.Line("log: serial " + session->serial + ": " + shown + " (" +
             std::to_string(file.content.size()) + " bytes)");
    res.set_content("OK", kText);
}

void UpdateServer::Impl::Receive(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& content, Script script) {
    // The size cap of httplib 0.11 only holds for a body that announces its length: it reads a
    // chunked one whole, however long. A chunked body is therefore refused (the updater always
    // sends a length), but read and dropped first, up to the cap: a body left unread would stay
    // on the connection and be taken for the next request, and a connection closed on it would
    // throw the answer away while the client is still sending.
    if (req.has_header("Transfer-Encoding")) {
        return RefuseUnannouncedBody(res, DropBody(req, content, options.maxBodyBytes));
    }
    // Neither a length nor a transfer coding: HTTP reads no body, and none is left unread.
    if (!req.has_header("Content-Length")) {
        return RefuseUnannouncedBody(res, true);
    }
    // A body over the cap (or a length that is no plain number) is refused at once, unread:
    // reading it only to drop it would hold a worker for as long as the client cares to send.
    if (!AnnouncedLength(req.get_header_value("Content-Length"), options.maxBodyBytes)) {
        return AnswerAndClose(res, 413,
                              "Error: the request body exceeds " +
                                  std::to_string(options.maxBodyBytes) + " bytes");
    }
    httplib::Request request = req;
    if (!ReadBody(request, content)) {
        return;
    }
    // The bound httplib sets on a form body it reads for a handler.
    if (request.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded") &&
        request.body.size() > kMaxFormBytes) {
        return Refuse(res, 413, "a form body exceeds " + std::to_string(kMaxFormBytes) + " bytes");
    }
    if (script == nullptr) {
        res.status = 404;
        return;
    }
    (this->*script)(request, res);
}

void UpdateServer::Impl::Route() {
    http = std::make_unique<ConnectionServer>();
    httplib::Server& server = *http;
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(options.maxBodyBytes);
    server.set_keep_alive_max_count(1000);
    // A device writing a large file to a slow card may not read for a while.
    server.set_write_timeout(60, 0);
    // A client that falls silent in the middle of a request (its headers or its body) is dropped
    // after 5 seconds: a held-open half request must not keep a worker. Idle connections between
    // requests are dropped after the keep-alive time-out (also 5 seconds).
    server.set_read_timeout(5, 0);
    server.set_keep_alive_timeout(5);
    // A device keeps its connection, and with it a worker, for the whole run (its downloads
    // follow each other on one kept-alive connection): the pool is sized for many devices at
    // once, not for the processors, or the devices beyond the pool wait without an answer
    // until a run ends.
    const unsigned threads = std::max(64u, 2 * std::thread::hardware_concurrency());
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };

    // Every body passes through Receive, which reads it before its script runs; the handlers
    // below are tried in order, the last ones taking every other path.
    const auto receive = [this](Script script) {
        return [this, script](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& content) {
            Receive(req, res, content, script);
        };
    };
    server.Post("/script/update.php", receive(&Impl::Update));
    server.Post("/script/get.php", receive(&Impl::Get));
    server.Post("/script/register.php", receive(&Impl::Register));
    server.Post("/script/manual.php", receive(&Impl::Manual));
    server.Post("/script/logsetdir.php", receive(&Impl::LogSetDir));
    server.Post("/script/logupload.php", receive(&Impl::LogUpload));
    server.Post(".*", receive(nullptr));
    server.Put(".*", receive(nullptr));
    server.Patch(".*", receive(nullptr));
    server.Get("/script/.*", [](const httplib::Request&, httplib::Response& res) {
        Refuse(res, 405, "the scripts take POST requests");
    });

    server.Get(R"(/priv-policy/usr-reg/(en|jp)/)",
               [this](const httplib::Request& req, httplib::Response& res) {
                   const auto page = policy.Page(req.matches[1].str());
                   res.set_content(page->body, page->contentType.c_str());
               });
    server.Get(R"(/priv-policy/usr-reg/(en|jp)/qx-logo/qx-logo_QX_0\.6\.png)",
               [this](const httplib::Request& req, httplib::Response& res) {
                   const auto logo = policy.Logo(req.matches[1].str());
                   res.set_content(logo->body, logo->contentType.c_str());
               });
    server.Get(std::string(kClientPath), [this](const httplib::Request&, httplib::Response& res) {
        if (options.clientFile.empty() || !ServeFile(res, options.clientFile, {}, kBinary)) {
            Refuse(res, 404, "no updater is offered");
        }
    });
    server.Get("/manual/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
        if (manualName.empty() || req.matches[1].str() != manualName ||
            !ServeFile(res, options.manualFile, {}, "application/pdf")) {
            Refuse(res, 404, "no such manual");
        }
    });

    server.set_error_handler([this](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.content_length_ > 0) {
            return;
        }
        switch (res.status) {
        case 404:
            Refuse(res, 404, "not found");
            break;
        case 413:
            Refuse(res, 413,
                   "the request body exceeds " + std::to_string(options.maxBodyBytes) + " bytes");
            break;
        default:
            Refuse(res, res.status, "HTTP status " + std::to_string(res.status));
            break;
        }
    });
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        log.Line(req.remote_addr + " \"" + req.method + " " + req.path + "\" " +
                 std::to_string(res.status));
    });
}

UpdateServer::UpdateServer(ServerOptions options)
    : m_impl(std::make_unique<Impl>(std::move(options))) {}

UpdateServer::~UpdateServer() {
    Stop();
}

bool UpdateServer::Start(std::string& error) {
    Impl& impl = *m_impl;
    if (impl.http) {
        error = "already started";
        return false;
    }
    if (!impl.Configure(error)) {
        return false;
    }
    impl.Route();
    const std::string& host = impl.options.host;
    if (impl.options.port == 0) {
        impl.port = impl.http->bind_to_any_port(host);
    } else if (impl.http->bind_to_port(host, impl.options.port)) {
        impl.port = impl.options.port;
    }
    if (impl.port <= 0) {
        error = "cannot listen on " + host + ":" + std::to_string(impl.options.port);
        impl.port = 0;
        impl.http.reset();
        return false;
    }
    impl.finished = false;
    impl.thread = std::thread([&impl] {
        impl.http->listen_after_bind();
        impl.finished = true;
    });
    while (!impl.http->is_running() && !impl.finished) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!impl.http->is_running()) {
        Stop();
        error = "cannot serve on " + host + ":" + std::to_string(impl.port);
        return false;
    }
    impl.log.Line("listening on " + BaseUrl());
    return true;
}

void UpdateServer::Stop() {
    Impl& impl = *m_impl;
    if (impl.thread.joinable()) {
        impl.http->StopServing();
        impl.thread.join();
    }
}

int UpdateServer::Port() const {
    return m_impl->port;
}

std::string UpdateServer::BaseUrl() const {
    const std::string& host = m_impl->options.host;
    const bool ipv6 = host.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(Port()) + "/";
}

} // namespace korvane::server
