#pragma once

// The publisher's signature on a program file, checked before a new updater is ever started.
//
// A signed program file is the program followed by a detached CMS (PKCS#7) SignedData in DER and
// a fixed-size trailer:
//
//   [program bytes][DER signature][signature length: 4 bytes, little-endian][magic "KVNSIG01"]
//
// The signature covers exactly the program bytes. Program loaders ignore bytes after the image,
// so the signed file runs as it is. Signing a signed file again signs all of it, old signature
// included; only the outermost signature is checked.
//
// Trust rests on the publisher certificates alone: each one is an anchor of its own (it need not
// be self-signed), its validity dates are not checked (an updater left on a shelf for years must
// still accept its successor), and a certificate carried inside the signature counts only when it
// chains to one of them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

// The last eight bytes of every signed program file.
inline constexpr std::string_view kSignatureMagic = "KVNSIG01";
// Length field plus magic.
inline constexpr std::size_t kSignatureTrailerSize = 4 + kSignatureMagic.size();
// Files larger than this are neither signed nor checked: the whole file is read into memory.
inline constexpr std::uintmax_t kMaxSignedFileSize = 512u * 1024 * 1024;

enum class SignatureCheck {
    Good,                 // signed by one of the trusted certificates, over exactly these bytes
    Unreadable,           // missing, not a regular file, larger than kMaxSignedFileSize, I/O error
    NoSignature,          // no trailer (an unsigned or truncated file)
    Malformed,            // a trailer whose length leaves the file, or not a detached SignedData
    Untrusted,            // no valid signature by a trusted certificate (tampered, foreign key)
    NoTrustedCertificate, // no certificate configured: nothing can be trusted
};

// A short English description of a result, for logs and the signing tool.
const char* DescribeSignatureCheck(SignatureCheck result);

// Checks the signature of `program` against `trustedPem`, one or more PEM certificates (a bundle):
// a valid signature by any of them is Good. Never throws; hostile content yields Malformed or
// Untrusted.
SignatureCheck VerifyProgramSignature(const std::filesystem::path& program,
                                      std::string_view trustedPem);

// Writes `input` signed with `keyPem` (an unencrypted PEM private key) and `certPem` (the
// matching certificate, optionally followed by intermediate certificates, which go into the
// signature too) to `output`, which is replaced whole or left untouched; input and output may be
// the same file. Returns false with a one-line reason in `error` on failure. Never throws.
bool SignProgram(const std::filesystem::path& input, const std::filesystem::path& output,
                 std::string_view certPem, std::string_view keyPem, std::string& error);

// The certificates the updater trusts for new programs: the content of `publisherCert`, the file
// the settings name, when it is an absolute path to a readable file, else the certificates built
// into the program, else empty. Never read from the card.
std::string TrustedPublisherCertificates(const std::string& publisherCert);

// The PEM text chosen with KORVANE_BUILTIN_PUBLISHER_CERT when the program was built; empty
// without one.
std::string_view BuiltinPublisherCertificates();

} // namespace korvane
