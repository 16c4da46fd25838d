// korvane-sign: the publisher's tool that signs updater programs and checks signed ones.
//
//   korvane-sign sign --cert CERT --key KEY IN OUT
//   korvane-sign verify --cert CERT FILE
//
// Exit status: 0 success (for verify: a good signature only), 1 failure, 2 usage error.

#include "update/signing/Signature.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {
namespace {

// Runs a command-line tool that signs a program file or checks a signed one. Run looks for a help
// flag, picks the command from the first argument and passes the whole argv to Sign or Verify.
// Each of those parses its own options from the third argument on, reads the PEM files as whole
// text and hands them to the signing library. Every failure prints one line to standard error and
// returns one of these exit codes; usage errors also print the usage text.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "Usage:\n"
    "  korvane-sign sign --cert CERT --key KEY IN OUT\n"
    "  korvane-sign verify --cert CERT FILE\n"
    "  korvane-sign --help\n"
    "\n"
    "sign    writes IN to OUT with a signature appended: a detached CMS signature by KEY\n"
    "        (an unencrypted PEM private key) and CERT (its PEM certificate, optionally\n"
    "        followed by intermediate certificates, which are embedded too). IN and OUT may\n"
    "        be the same file.\n"
    "verify  checks FILE's signature against CERT, a PEM file of one or more trusted\n"
    "        certificates; a signature by any of them counts. Exit status 0 only for a good\n"
    "        signature.\n"
    "\n"
    "Exit status: 0 success, 1 failure or bad signature, 2 usage error.\n";

// An empty cert or key means the option was not given. A repeated option keeps its last value, and
// files holds the remaining arguments in the order given.
struct Arguments {
    std::string cert;
    std::string key;
    std::vector<std::string> files;
};

int UsageError(const std::string& message) {
    std::cerr << "korvane-sign: " << message << "\n\n" << kUsage;
    return kExitUsage;
}

// The options and file names after the command; none (with a message shown) when malformed.
std::optional<Arguments> ParseArguments(int argc, char** argv, bool keyAllowed) {
    Arguments arguments;
    bool optionsEnded = false;
    // Parsing starts at 2 because argv[1] is the command. After "--" every argument, "--cert"
    // included, is a file name. A lone "-" is not taken as an option because of the size check, so
    // it becomes a file name.
    for (int i = 2; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (argument == "--cert" || (keyAllowed && argument == "--key"))) {
            // An option given as the last argument has no value, so it is a usage error rather
            // than an empty path.
            if (i + 1 >= argc) {
                UsageError(std::string(argument) + " needs a file name");
                return std::nullopt;
            }
            (argument == "--cert" ? arguments.cert : arguments.key) = argv[++i];
        } else if (!optionsEnded && argument.size() > 1 && argument[0] == '-') {
            UsageError("unknown option " + std::string(argument));
            return std::nullopt;
        } else {
            // For "sign --cert c.pem --key k.pem in out", the values are consumed by ++i, so files
            // ends up as {in, out}.
            arguments.files.emplace_back(argument);
        }
    }
    return arguments;
}

std::optional<std::string> ReadTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Reading to the end sets eof and fail, which is expected here; only bad() reports a real read
    // error.
    if (in.bad()) {
        return std::nullopt;
    }
    return text;
}

int Sign(int argc, char** argv) {
    const std::optional<Arguments> arguments = ParseArguments(argc, argv, true);
    if (!arguments) {
        return kExitUsage;
    }
    // Both key and cert must be given, and there must be exactly two names: files[0] is IN and
    // files[1] is OUT.
    if (arguments->cert.empty() || arguments->key.empty() || arguments->files.size() != 2) {
        return UsageError("sign needs --cert CERT, --key KEY, IN and OUT");
    }
    const std::optional<std::string> cert = ReadTextFile(arguments->cert);
    if (!cert) {
        std::cerr << "korvane-sign: cannot read the certificate file " << arguments->cert << '\n';
        return kExitFailed;
    }
    const std::optional<std::string> key = ReadTextFile(arguments->key);
    if (!key) {
        std::cerr << "korvane-sign: cannot read the key file " << arguments->key << '\n';
        return kExitFailed;
    }
    std::string error;
    // The text passed on is the raw file content, so any parsing of the certificate or key happens
    // in SignProgram.
    if (!SignProgram(arguments->files[0], arguments->files[1], *cert, *key, error)) {
        std::cerr << "korvane-sign: " << error << '\n';
        return kExitFailed;
    }
    // Signing with a certificate that cannot verify its own signature would ship a program no
    // updater accepts; say so now rather than on the users' machines.
    const SignatureCheck check = VerifyProgramSignature(arguments->files[1], *cert);
    if (check != SignatureCheck::Good) {
        std::cerr << "korvane-sign: " << arguments->files[1]
                  << " was written but does not verify: " << DescribeSignatureCheck(check) << '\n';
        return kExitFailed;
    }
    return kExitOk;
}

int Verify(int argc, char** argv) {
    const std::optional<Arguments> arguments = ParseArguments(argc, argv, false);
    if (!arguments) {
        return kExitUsage;
    }
    // Verify parses with keyAllowed false, so --key here is rejected as an unknown option.
    if (arguments->cert.empty() || arguments->files.size() != 1) {
        return UsageError("verify needs --cert CERT and FILE");
    }
    const std::optional<std::string> cert = ReadTextFile(arguments->cert);
    if (!cert) {
        std::cerr << "korvane-sign: cannot read the certificate file " << arguments->cert << '\n';
        return kExitFailed;
    }
    const std::string& file = arguments->files[0];
    const SignatureCheck check = VerifyProgramSignature(file, *cert);
    if (check != SignatureCheck::Good) {
        std::cerr << "korvane-sign: " << file << ": " << DescribeSignatureCheck(check) << '\n';
        return kExitFailed;
    }
    // A good result is reported on standard output, while failures go to standard error.
    std::cout << file << ": " << DescribeSignatureCheck(check) << '\n';
    return kExitOk;
}

int Run(int argc, char** argv) {
    if (argc < 2) {
        return UsageError("no command given");
    }
    // The help scan runs before the command is checked, so "sign --help" prints the usage and
    // exits 0. It stops at "--", so a file named "--help" after it is treated as a file.
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::cout << kUsage;
            return kExitOk;
        }
    }
    const std::string_view command = argv[1];
    if (command == "sign") {
        return Sign(argc, argv);
    }
    if (command == "verify") {
        return Verify(argc, argv);
    }
    return UsageError("unknown command " + std::string(command));
}

} // namespace
} // namespace korvane

int main(int argc, char** argv) {
    // An exception that escapes Run, such as a failed allocation while building a message, ends
    // with status 1, the same as kExitFailed.
    try {
        return korvane::Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "korvane-sign: " << e.what() << '\n';
    } catch (...) {
        std::cerr << "korvane-sign: unexpected failure\n";
    }
    return 1;
}
