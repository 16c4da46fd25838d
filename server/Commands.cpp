/*
 * Parses korvane-server's command line and runs the chosen command. RunCommand looks up the
 * command's valued options and flags, Split sorts the remaining arguments into an Arguments, and
 * one of Serve, AddDevice, Confirm or List checks them and acts. Serve fills ServerOptions, starts
 * an UpdateServer, optionally writes its port to a file, blocks in waitForStop and then stops the
 * server. The admin commands open the Database in the --data folder, and only add-device may
 * create it. Bad arguments return kExitUsage and failed work returns kExitFailed, each with a
 * message on io.err.
 */
#include "server/Commands.h"

#include "platform/AtomicFile.h"
#include "server/Database.h"
#include "server/PasswordHash.h"
#include "server/UpdateServer.h"

#include <algorithm>
#include <charconv>
#include <iomanip>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <span>

namespace korvane::server {

namespace {

// The command line after the command name: options by name, the rest in order.
struct Arguments {
    // Arguments not shaped like an option, in command-line order.
    std::vector<std::string> positional;
    // Each valued option's value, keyed by its name including the leading "--".
    std::map<std::string, std::string> options;
    // Flags given bare; a flag given twice is simply inserted again.
    std::set<std::string> flags;
};

// Splits `args` (after the command) by the options each command knows. False with a reason when
// an option is unknown, given twice or lacks its value.
bool Split(const std::vector<std::string>& args, const std::set<std::string>& valued,
           const std::set<std::string>& flags, Arguments& out, std::string& error) {
    // Starts at 1 because args[0] is the command name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Anything shorter than three characters or not starting with "--" is positional, so "-"
        // (add-device's password from standard input) and a bare "--" land here.
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            out.positional.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        // "--name=value" splits at the first '=': "--listen=[::1]:80" gives name "--listen" and
        // value "[::1]:80"; "--data=" gives an empty value.
        if (const std::size_t equals = arg.find('='); equals != std::string::npos) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        // A flag written with "=value" is not taken as a flag; "--quiet=1" then falls through and
        // is reported as an unknown option.
        if (flags.count(name) != 0 && !value) {
            out.flags.insert(name);
            continue;
        }
        if (valued.count(name) == 0) {
            error = "unknown option " + name;
            return false;
        }
        // Without '=' the next argument is the value even when it starts with "--": "--data
        // --quiet" gives --data the value "--quiet".
        if (!value) {
            if (i + 1 == args.size()) {
                error = name + " needs a value";
                return false;
            }
            value = args[++i];
        }
        // emplace keeps the first value, so a repeated option is an error rather than
        // last-one-wins.
        if (!out.options.emplace(name, *value).second) {
            error = name + " given twice";
            return false;
        }
    }
    return true;
}

// The whole text must be a decimal integer within [low, high]. from_chars takes a leading '-' but
// no '+' or spaces, and the end check rejects "80x"; "65536" against high 65535 yields nullopt.
std::optional<std::int64_t> Number(const std::string& text, std::int64_t low, std::int64_t high) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    if (text.empty() || result.ec != std::errc() || result.ptr != end || value < low ||
        value > high) {
        return std::nullopt;
    }
    return value;
}

// "HOST:PORT", "[IPV6]:PORT"
bool ParseListen(const std::string& text, std::string& host, int& port) {
    // rfind splits at the last colon so IPv6 colons stay in the host: "[::1]:8080" gives host
    // "[::1]", stripped to "::1", and port 8080. A leading colon (empty host) is refused, and
    // "host:" fails in Number on the empty port.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const auto number = Number(text.substr(colon + 1), 0, 65535);
    if (!number) {
        return false;
    }
    port = static_cast<int>(*number);
    return true;
}

// Prints the reason and a pointer to --help; every argument error returns through here with
// kExitUsage.
int Usage(CommandStreams io, const std::string& error) {
    io.err << "korvane-server: " << error << "\nRun korvane-server --help for the commands.\n";
    return kExitUsage;
}

// at() needs --data to be present; RunCommand checks that before any admin command runs. Returns
// null after printing the Database's error.
std::unique_ptr<Database> OpenData(const Arguments& args, bool create, CommandStreams io) {
    std::string error;
    auto database = Database::Open(args.options.at("--data"), create, error);
    if (!database) {
        io.err << "korvane-server: " << error << '\n';
    }
    return database;
}

// The option lambda returns a pointer into args.options, or null when the option was not given.
int Serve(const Arguments& args, CommandStreams io, const std::function<void()>& waitForStop) {
    if (!args.positional.empty()) {
        return Usage(io, "serve takes no argument " + args.positional.front());
    }
    ServerOptions options;
    const auto option = [&](const char* name) -> const std::string* {
        const auto it = args.options.find(name);
        return it == args.options.end() ? nullptr : &it->second;
    };
    if (!option("--dist") || !option("--data")) {
        return Usage(io, "serve needs --dist DIR and --data DIR");
    }
    options.distDir = *option("--dist");
    options.dataDir = *option("--data");
    if (const auto* listen = option("--listen");
        listen && !ParseListen(*listen, options.host, options.port)) {
        return Usage(io, "--listen takes HOST:PORT, for example 127.0.0.1:8080");
    }
    if (const auto* minimum = option("--min-client")) {
        const auto number = Number(*minimum, 0, 1'000'000'000);
        if (!number) {
            return Usage(io, "--min-client takes a version number such as 341");
        }
        options.minClient = *number;
    }
    if (const auto* client = option("--client-file")) {
        options.clientFile = *client;
    }
    // Both must be set or neither; an empty --client-file= counts as not given, so "--min-client
    // 341" with it is refused.
    if (options.minClient.has_value() != !options.clientFile.empty()) {
        return Usage(io, "--min-client and --client-file go together");
    }
    if (const auto* manual = option("--manual")) {
        options.manualFile = *manual;
    }
    if (const auto* policy = option("--policy")) {
        options.policyDir = *policy;
    }
    if (const auto* cap = option("--max-body")) {
        // Accepts 1024 bytes up to 2^40 bytes.
        const auto number = Number(*cap, 1024, std::int64_t{1} << 40);
        if (!number) {
            return Usage(io, "--max-body takes a number of bytes, at least 1024");
        }
        options.maxBodyBytes = static_cast<std::size_t>(*number);
    }
    if (const auto* minutes = option("--session-minutes")) {
        // Accepts 1 minute up to one week (10080 minutes).
        const auto number = Number(*minutes, 1, 7 * 24 * 60);
        if (!number) {
            return Usage(io, "--session-minutes takes a number of minutes");
        }
        options.sessionLifetime = std::chrono::minutes(*number);
    }
    // Requests are logged to io.out unless --quiet; the closing "stopped" line follows the same
    // choice.
    if (args.flags.count("--quiet") == 0) {
        options.log = &io.out;
    }

    UpdateServer server(options);
    std::string error;
    if (!server.Start(error)) {
        io.err << "korvane-server: " << error << '\n';
        return kExitFailed;
    }
    // Written only after Start succeeds, so the file appears once the server listens, as the help
    // text promises.
    if (const auto* portFile = option("--port-file")) {
        const std::string text = std::to_string(server.Port()) + "\n";
        if (!ReplaceFileAtomically(*portFile, std::as_bytes(std::span(text.data(), text.size())))) {
            io.err << "korvane-server: cannot write " << *portFile << '\n';
            return kExitFailed;
        }
    }
    // Blocks for as long as the caller wants the server running; Stop follows only after it
    // returns.
    waitForStop();
    server.Stop();
    if (options.log) {
        io.out << "stopped\n" << std::flush;
    }
    return kExitOk;
}

// Takes SERIAL and PASSWORD; the state defaults to registered unless --state names another.
int AddDevice(const Arguments& args, CommandStreams io) {
    if (args.positional.size() != 2) {
        return Usage(io, "add-device takes SERIAL and PASSWORD");
    }
    const std::string& serial = args.positional[0];
    if (!IsAcceptableSerial(serial)) {
        return Usage(io, "a serial number is 1 to 64 letters, digits, '.', '-' or '_'");
    }
    DeviceState state = DeviceState::Registered;
    if (const auto it = args.options.find("--state"); it != args.options.end()) {
        const auto named = StateFromName(it->second);
        if (!named) {
            return Usage(io, "--state is registered, unregistered or pending");
        }
        state = *named;
    }
    std::string password = args.positional[1];
    // "-" reads the first line of io.in, dropping a trailing '\r' left by CRLF input; an empty
    // input gives an empty password, which the next check refuses.
    if (password == "-") {
        std::getline(io.in, password);
        if (!password.empty() && password.back() == '\r') {
            password.pop_back();
        }
    }
    // The updater sends the password unencoded before these optional parts, so a password that
    // ends like one of them could not be told apart from it.
    if (password.empty() || password.ends_with(kNotifyPart) || password.ends_with(kBatchPart)) {
        return Usage(io, "the password must not be empty nor end in &notify=1 or &batch=1");
    }
    // Opened with create set, and only after every argument check, so a usage error never creates
    // a data folder.
    auto database = OpenData(args, true, io);
    if (!database) {
        return kExitFailed;
    }
    // An empty hash record is treated as a failed store.
    const std::string record = HashPassword(password);
    bool replaced = false;
    if (record.empty() || !database->PutDevice(serial, record, state, replaced)) {
        io.err << "korvane-server: cannot store the device: " << database->LastError() << '\n';
        return kExitFailed;
    }
    // replaced reports whether the serial was already stored, choosing between "updated" and
    // "added".
    io.out << (replaced ? "updated" : "added") << " device " << serial << " (" << StateName(state)
           << ")\n";
    return kExitOk;
}

// Confirm looks the device up first, so an unknown serial gets its own message, and the old state
// printed is the one read before SetState.
int Confirm(const Arguments& args, CommandStreams io) {
    if (args.positional.size() != 1) {
        return Usage(io, "confirm takes SERIAL");
    }
    auto database = OpenData(args, false, io);
    if (!database) {
        return kExitFailed;
    }
    const std::string& serial = args.positional[0];
    const auto device = database->FindDevice(serial);
    if (!device) {
        io.err << "korvane-server: no device " << serial << '\n';
        return kExitFailed;
    }
    if (!database->SetState(serial, DeviceState::Registered)) {
        io.err << "korvane-server: cannot confirm: " << database->LastError() << '\n';
        return kExitFailed;
    }
    io.out << serial << ": " << StateName(device->state) << " -> registered\n";
    return kExitOk;
}

int List(const Arguments& args, CommandStreams io) {
    if (!args.positional.empty()) {
        return Usage(io, "list takes no argument " + args.positional.front());
    }
    auto database = OpenData(args, false, io);
    if (!database) {
        return kExitFailed;
    }
    const auto devices = database->Devices();
    if (devices.empty()) {
        io.out << "no devices\n";
        return kExitOk;
    }
    // std::left persists while setw covers only the next item, so each column gets its own setw;
    // the LOGS count, last, has no width.
    io.out << std::left << std::setw(20) << "SERIAL" << std::setw(14) << "STATE" << std::setw(7)
           << "NEWS" << std::setw(22) << "LAST UPDATE REQUEST"
           << "LOGS\n";
    for (const Device& device : devices) {
        io.out << std::setw(20) << device.serial << std::setw(14) << StateName(device.state)
               << std::setw(7) << (device.notify ? "yes" : "no") << std::setw(22)
               << (device.lastSeen.empty() ? "-" : device.lastSeen)
               << database->Logs(device.serial).size() << '\n';
    }
    // A second pass prints the back of each device's registration list, skipping devices with
    // none; it reads nine form fields, f[0] to f[8].
    for (const Device& device : devices) {
        const auto registrations = database->Registrations(device.serial);
        if (registrations.empty()) {
            continue;
        }
        const auto& last = registrations.back();
        const auto& f = last.form.fields;
        io.out << '\n'
               << device.serial << ": " << registrations.size() << " registration(s), last on "
               << last.received << " (" << last.form.language << ")\n"
               << "  " << f[0] << ", " << f[1] << ", distributor " << f[2] << '\n'
               << "  " << f[3] << ' ' << f[4] << ", " << f[5] << '\n'
               << "  phone " << f[6] << ", fax " << f[7] << ", " << f[8] << '\n';
    }
    return kExitOk;
}

} // namespace

// The rule for serials is IsPlainName's, and it also constrains the device's log folder name.
bool IsAcceptableSerial(std::string_view serial) {
    return IsPlainName(serial);
}

std::string HelpText() {
    return R"(korvane-server: the update server of the korvane updater.

Usage:
  korvane-server serve --dist DIR --data DIR [options]
  korvane-server add-device SERIAL PASSWORD --data DIR [--state STATE]
  korvane-server confirm SERIAL --data DIR
  korvane-server list --data DIR
  korvane-server --help

Commands:
  serve        Serve the updater's scripts (script/update.php, get.php, register.php,
               manual.php, logsetdir.php, logupload.php) and the privacy-policy pages
               (priv-policy/usr-reg/en/ and .../jp/) until SIGINT or SIGTERM.
  add-device   Add a device, or replace the password and state of an existing one. The
               password is stored only as a salted hash; give "-" to read it from the first
               line of standard input instead of the command line.
  confirm      Mark a device's registration as confirmed (state registered), as the
               confirmation e-mail would.
  list         Show the devices, their states, last update requests, received logs and
               latest registrations.

Options of serve:
  --dist DIR             The distribution: every file below DIR is offered to the devices,
                         named by its path relative to DIR with backslashes. An optional
                         korvane-manifest.txt in DIR sets revisions (see server/README.md).
  --data DIR             The data folder: korvane.db (devices, registrations, logs, digests)
                         and logs/SERIAL/FOLDER/NAME for uploaded log files. Created if missing.
  --listen HOST:PORT     Address to listen on (default 127.0.0.1:8080; port 0 picks a free one).
  --min-client N         Updaters that report a version below N are told to update themselves
  --client-file FILE     ... from FILE, served at http://HOST/client/korvane.exe. Both or neither.
  --manual FILE          The user manual PDF named by script/manual.php.
  --policy DIR           Own privacy-policy pages: DIR/en/index.html, DIR/jp/index.html and
                         DIR/{en,jp}/qx-logo/qx-logo_QX_0.6.png (each optional; built-in otherwise).
  --max-body BYTES       Refuse request bodies larger than this (default 67108864).
  --session-minutes N    A session ends N minutes after its last request (default 60).
  --port-file FILE       Write the listening port to FILE once the server listens.
  --quiet                Do not log requests to standard output.

Options of the admin commands:
  --data DIR             The data folder of the server (required).
  --state STATE          registered (default), unregistered or pending.

Exit status: 0 on success, 1 when the command failed, 2 for a usage error.
)";
}

// Checks run in order: no command, help as the command, unknown command, "--help" anywhere after
// it, option splitting, then per-command checks.
int RunCommand(const std::vector<std::string>& args, CommandStreams io,
               const std::function<void()>& waitForStop) {
    if (args.empty()) {
        return Usage(io, "no command given");
    }
    const std::string& command = args.front();
    // Help is recognised here only as the first argument, before any command lookup.
    if (command == "--help" || command == "-h" || command == "help") {
        io.out << HelpText();
        return kExitOk;
    }
    // Each command maps to its valued options (first) and its flags (second); Split rejects
    // anything else.
    static const std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>>
        kOptions = {
            {"serve",
             {{"--dist", "--data", "--listen", "--min-client", "--client-file", "--manual",
               "--policy", "--max-body", "--session-minutes", "--port-file"},
              {"--quiet"}}},
            {"add-device", {{"--data", "--state"}, {}}},
            {"confirm", {{"--data"}, {}}},
            {"list", {{"--data"}, {}}},
        };
    const auto known = kOptions.find(command);
    if (known == kOptions.end()) {
        return Usage(io, "unknown command " + command);
    }
    // Help wins over option errors: "serve --bogus --help" prints help. It also matches "--help"
    // given as an option value, as in "--data --help".
    if (std::find(args.begin() + 1, args.end(), "--help") != args.end()) {
        io.out << HelpText();
        return kExitOk;
    }
    Arguments parsed;
    std::string error;
    if (!Split(args, known->second.first, known->second.second, parsed, error)) {
        return Usage(io, error);
    }
    // serve checks its own required options; every other command needs --data, checked below
    // before dispatch.
    if (command == "serve") {
        return Serve(parsed, io, waitForStop);
    }
    if (parsed.options.count("--data") == 0) {
        return Usage(io, command + " needs --data DIR");
    }
    if (command == "add-device") {
        return AddDevice(parsed, io);
    }
    if (command == "confirm") {
        return Confirm(parsed, io);
    }
    // list is the only command left once the others are handled.
    return List(parsed, io);
}

} // namespace korvane::server
