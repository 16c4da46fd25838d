#pragma once

// korvane-server's command line: "serve" and the admin commands on a data folder. Each command
// runs through RunCommand, so tests call the same code the program does.

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::server {

struct CommandStreams {
    std::istream& in;  // the password of add-device when it is given as "-"
    std::ostream& out; // results, and the server's log
    std::ostream& err; // errors
};

// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The text of --help: every command and option.
std::string HelpText();

// Runs the command named by `args` (the arguments after the program name). "serve" calls
// `waitForStop` once the server listens and stops it when that returns. Returns an exit status.
int RunCommand(const std::vector<std::string>& args, CommandStreams io,
               const std::function<void()>& waitForStop);

// True for a serial number that add-device accepts: 1 to 64 of A-Z, a-z, 0-9, ".", "-", "_",
// not beginning with "." (it also names the device's log folder).
bool IsAcceptableSerial(std::string_view serial);

} // namespace korvane::server
