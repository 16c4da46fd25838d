/*
 * Tests signing and checking of programs that carry their signature after their own bytes. A
 * signed file is the unchanged program, then a DER signature, then a 12-byte trailer: the
 * signature's length as four little-endian bytes and an eight-byte magic. The fixture uses OpenSSL
 * to make EC P-256 keys and certificates once per suite, for a publisher and for variants that
 * differ by key, validity, CA role or extended key usage. Each test signs a fixed program in a
 * temporary folder, damages the result in a chosen way and compares the SignatureCheck it gets.
 * Other tests cover unreadable input, signing in place, failed signing, where trusted certificates
 * come from, and the command-line tool run as a child process.
 */
#include "update/signing/Signature.h"

#include "platform/AtomicFile.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// Handed to posix_spawn in RunTool so that the tool runs with this process's environment.
extern char** environ;

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Deleters that let unique_ptr free each OpenSSL object with its matching free function.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Seconds in a day, the unit of the validity offsets below.
constexpr long kDay = 24 * 60 * 60;

// A key pair and its certificate, made fresh for each test run.
struct Identity {
    Key key;
    Cert cert;
    // PEM text of the certificate and the private key, the form SignProgram and
    // VerifyProgramSignature take.
    std::string certPem;
    std::string keyPem;
};

// The defaults give a self-signed, non-CA publisher certificate with serial 1 that is valid now;
// each identity changes only the fields it needs.
struct IdentityOptions {
    const char* commonName = "Korvane Publisher";
    long serial = 1;
    // The validity window is relative to the moment of signing: by default it runs from one day
    // ago to one year ahead.
    long notBeforeOffset = -kDay; // seconds from now
    long notAfterOffset = 365 * kDay;
    bool ca = false;
    const char* extendedKeyUsage = nullptr; // e.g. "codeSigning"
    const Identity* issuer = nullptr;       // null: self-signed
};

// Writes an object into a memory BIO through the given PEM writer and copies out the buffer. A
// writer that returns anything but 1 fails the test, but whatever text was written is still
// returned.
template <typename Write>
std::string ToPem(Write write) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    EXPECT_EQ(write(bio.get()), 1);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::shared_ptr<Identity> MakeIdentity(const IdentityOptions& options) {
    auto identity = std::make_shared<Identity>();
    identity->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    identity->cert.reset(X509_new());
    X509* cert = identity->cert.get();
    EXPECT_TRUE(identity->key && cert);
    // The version field counts from zero, so 2 makes an X.509 version 3 certificate, the version
    // that can hold the extensions added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), options.serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), options.notBeforeOffset);
    X509_gmtime_adj(X509_getm_notAfter(cert), options.notAfterOffset);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(options.commonName), -1, -1,
                               0);
    // With no issuer the certificate names and signs itself. The subject name set above is copied
    // as the issuer name, so it must be set before this point.
    const Identity& issuer = options.issuer ? *options.issuer : *identity;
    X509_set_issuer_name(cert, X509_get_subject_name(issuer.cert.get()));
    X509_set_pubkey(cert, identity->key.get());
    // The context gives the issuer's and the subject's certificates to OpenSSL. Each extension is
    // appended at the end of the list and freed once copied into the certificate.
    const auto addExtension = [&](int nid, const char* value) {
        X509V3_CTX context;
        X509V3_set_ctx(&context, issuer.cert.get(), cert, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        EXPECT_NE(extension, nullptr);
        X509_add_ext(cert, extension, -1);
        X509_EXTENSION_free(extension);
    };
    if (options.ca) {
        addExtension(NID_basic_constraints, "critical,CA:TRUE");
    }
    if (options.extendedKeyUsage) {
        addExtension(NID_ext_key_usage, options.extendedKeyUsage);
    }
    // Signing comes after every field and extension has been set, because fields changed
    // afterwards would not be covered by the signature.
    EXPECT_GT(X509_sign(cert, issuer.key.get(), EVP_sha256()), 0);
    identity->certPem = ToPem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
    identity->keyPem = ToPem([&](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, identity->key.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr);
    });
    return identity;
}

// Reads the four bytes that start 12 from the end as a little-endian length; for example, bytes 2C
// 01 00 00 give 300. The file must hold at least 12 bytes. The top byte is widened before its
// shift so that it never reaches the sign bit of int.
std::uint32_t SignatureLength(const std::string& file) {
    const auto* end = reinterpret_cast<const unsigned char*>(file.data()) + file.size() - 12;
    return end[0] | (end[1] << 8) | (end[2] << 16) | (static_cast<std::uint32_t>(end[3]) << 24);
}

// Writes a length into the same four bytes in the same order, so that cases can misstate the
// length without touching the signature.
void SetSignatureLength(std::string& file, std::uint32_t length) {
    for (std::size_t i = 0; i < 4; ++i) {
        file[file.size() - 12 + i] = static_cast<char>(length >> (8 * i));
    }
}

class SignatureTest : public testing::Test {
protected:
    // Builds every identity once, before the first test, and shares it with all tests. The
    // identity named issued must come after ca, because it is signed with ca's key.
    static void SetUpTestSuite() {
        publisher = MakeIdentity({});
        other = MakeIdentity({.commonName = "Another Publisher", .serial = 2});
        // Same name and serial number as the publisher, the attacker's own key.
        attacker = MakeIdentity({});
        expired = MakeIdentity({.notBeforeOffset = -3 * 365 * kDay, .notAfterOffset = -kDay});
        notYetValid = MakeIdentity({.notBeforeOffset = 30 * kDay});
        ca = MakeIdentity({.commonName = "Korvane CA", .serial = 10, .ca = true});
        issued = MakeIdentity({.serial = 11, .issuer = ca.get()});
        codeSigning = MakeIdentity({.serial = 12, .extendedKeyUsage = "codeSigning"});
    }
    // Releases the shared identities after the last test of the suite.
    static void TearDownTestSuite() {
        publisher.reset();
        other.reset();
        attacker.reset();
        expired.reset();
        notYetValid.reset();
        ca.reset();
        issued.reset();
        codeSigning.reset();
    }

    // A program of a few KiB, with the bytes of every value.
    static std::string Program() {
        // Adds the byte value of i * 7 + 3 until the program reaches 5000 bytes. Since 7 is odd,
        // every 256 steps pass through all 256 byte values.
        std::string program = "\177ELF";
        for (int i = 0; program.size() < 5000; ++i) {
            program += static_cast<char>(i * 7 + 3);
        }
        return program;
    }

    // Signs a fresh copy of Program() into a separate file and returns the signed bytes. Each call
    // overwrites the same two files in the test's folder, and a signing failure prints the error
    // text.
    std::string SignedBy(const Identity& identity) {
        const fs::path in = dir.Write("program", Program());
        const fs::path out = dir.Path() / "signed";
        std::string error;
        EXPECT_TRUE(SignProgram(in, out, identity.certPem, identity.keyPem, error)) << error;
        return dir.Read("signed");
    }

    // The trusted text may hold no certificate, one, several or only a key; the cases below use
    // each of these.
    SignatureCheck Check(const std::string& file, const std::string& trusted) {
        return VerifyProgramSignature(dir.Write("checked", file), trusted);
    }

    // Static so that SetUpTestSuite can fill them; inline lets them be defined inside the class.
    static inline std::shared_ptr<Identity> publisher, other, attacker, expired, notYetValid, ca,
        issued, codeSigning;
    test::TempDir dir;
};

TEST_F(SignatureTest, VerifiesOnlyIntactSignaturesByTrustedCertificates) {
    // trusted is a function, so its text is built only when the case runs, and one case makes a
    // new identity at that point. A null damage leaves the signed file as it is.
    struct Case {
        const char* name;
        const Identity* signer;
        std::function<std::string()> trusted;
        std::function<void(std::string&)> damage;
        SignatureCheck expected;
    };
    const auto pem = [](const std::shared_ptr<Identity>& identity) {
        return [identity] { return identity->certPem; };
    };
    // Offset where the signature starts: for example, a 5000-byte program with a 70-byte signature
    // makes a 5082-byte file, and 5082 - 12 - 70 = 5000.
    const auto programEnd = [](const std::string& file) {
        return file.size() - 12 - SignatureLength(file);
    };
    // Together the cases fix these rules. Validity dates are not checked. A trusted certificate
    // verifies even when its issuer is not trusted. A certificate issued by a trusted CA verifies.
    // A different key under a trusted name and serial is Untrusted. A changed program is
    // Untrusted. Broken signature structure or an impossible length is Malformed. A missing or
    // damaged trailer, or a file shorter than the trailer, is NoSignature.
    const std::vector<Case> cases = {
        {"good", publisher.get(), pem(publisher), nullptr, SignatureCheck::Good},
        {"a program byte changed", publisher.get(), pem(publisher),
         [](std::string& file) { file[100] ^= 1; }, SignatureCheck::Untrusted},
        {"the program's last byte changed", publisher.get(), pem(publisher),
         [&](std::string& file) { file[programEnd(file) - 1] ^= 1; }, SignatureCheck::Untrusted},
        {"a byte appended to the program", publisher.get(), pem(publisher),
         [&](std::string& file) { file.insert(programEnd(file), 1, '\0'); },
         SignatureCheck::Untrusted},
        // The DER ends with the signature value itself.
        {"a byte of the signature value changed", publisher.get(), pem(publisher),
         [](std::string& file) { file[file.size() - 13] ^= 0x40; }, SignatureCheck::Untrusted},
        {"the signature's first byte changed", publisher.get(), pem(publisher),
         [&](std::string& file) { file[programEnd(file)] ^= 0xff; }, SignatureCheck::Malformed},
        {"signed by another key", other.get(), pem(publisher), nullptr, SignatureCheck::Untrusted},
        {"a bundle of two certificates, the second signed", other.get(),
         [] { return publisher->certPem + other->certPem; }, nullptr, SignatureCheck::Good},
        {"an expired publisher certificate", expired.get(), pem(expired), nullptr,
         SignatureCheck::Good},
        {"a publisher certificate not yet valid", notYetValid.get(), pem(notYetValid), nullptr,
         SignatureCheck::Good},
        {"an attacker's certificate with the publisher's name and serial", attacker.get(),
         pem(publisher), nullptr, SignatureCheck::Untrusted},
        // Programs are not mail: a code-signing certificate is fine.
        {"a code-signing certificate", codeSigning.get(), pem(codeSigning), nullptr,
         SignatureCheck::Good},
        {"a certificate issued by the trusted CA", issued.get(), pem(ca), nullptr,
         SignatureCheck::Good},
        {"a trusted certificate issued by an untrusted CA", issued.get(), pem(issued), nullptr,
         SignatureCheck::Good},
        {"trusted: only the CA's namesake", issued.get(),
         [] { return MakeIdentity({.commonName = "Korvane CA", .serial = 10})->certPem; }, nullptr,
         SignatureCheck::Untrusted},
        {"no certificate configured", publisher.get(), [] { return std::string(); }, nullptr,
         SignatureCheck::NoTrustedCertificate},
        {"the configuration holds only a key", publisher.get(), [] { return publisher->keyPem; },
         nullptr, SignatureCheck::NoTrustedCertificate},
        {"no trailer", publisher.get(), pem(publisher), [](std::string& file) { file = Program(); },
         SignatureCheck::NoSignature},
        {"the magic damaged", publisher.get(), pem(publisher),
         [](std::string& file) { file.back() ^= 1; }, SignatureCheck::NoSignature},
        {"an empty file", publisher.get(), pem(publisher), [](std::string& file) { file.clear(); },
         SignatureCheck::NoSignature},
        {"shorter than the trailer", publisher.get(), pem(publisher),
         [](std::string& file) { file = file.substr(file.size() - 11); },
         SignatureCheck::NoSignature},
        {"cut short", publisher.get(), pem(publisher),
         [](std::string& file) { file.resize(file.size() - 100); }, SignatureCheck::NoSignature},
        {"only the trailer", publisher.get(), pem(publisher),
         [](std::string& file) { file = file.substr(file.size() - 12); },
         SignatureCheck::Malformed},
        {"a length one past the file's start", publisher.get(), pem(publisher),
         [](std::string& file) { SetSignatureLength(file, file.size() - 12 + 1); },
         SignatureCheck::Malformed},
        {"the largest length", publisher.get(), pem(publisher),
         [](std::string& file) { SetSignatureLength(file, 0xffffffff); },
         SignatureCheck::Malformed},
        {"a length of zero", publisher.get(), pem(publisher),
         [](std::string& file) { SetSignatureLength(file, 0); }, SignatureCheck::Malformed},
        {"the whole file as the signature", publisher.get(), pem(publisher),
         [](std::string& file) { SetSignatureLength(file, file.size() - 12); },
         SignatureCheck::Malformed},
        {"a byte between the signature and the trailer", publisher.get(), pem(publisher),
         [](std::string& file) {
             // Moves the trailer one byte later and raises the length to match, so the stated
             // signature now ends with a stray zero byte.
             const std::uint32_t length = SignatureLength(file);
             file.insert(file.size() - 12, 1, '\0');
             SetSignatureLength(file, length + 1);
         },
         SignatureCheck::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case signs anew, so damage from one case never carries into the next.
        std::string file = SignedBy(*c.signer);
        ASSERT_FALSE(file.empty());
        if (c.damage) {
            c.damage(file);
        }
        EXPECT_EQ(Check(file, c.trusted()), c.expected);
    }
}

// Hostile signatures: every byte of the signature and its length damaged in turn. A few fields of
// the DER are covered by nothing (version numbers, the signature algorithm's name, which the key
// decides anyway), so damage there may still verify; the check must survive all of it, and no
// damaged length may pass.
TEST_F(SignatureTest, DamageAnywhereInTheSignatureIsSurvived) {
    const std::string good = SignedBy(*publisher);
    // Offset of the signature's first byte, the same value programEnd computes above.
    const std::size_t start = good.size() - 12 - SignatureLength(good);
    for (const char pattern : {'\x01', '\x5a', '\xff'}) {
        // Covers every signature byte and the four length bytes, but stops before the eight magic
        // bytes.
        for (std::size_t at = start; at < good.size() - 8; ++at) {
            std::string file = good;
            // The three patterns flip the lowest bit, a mixed set of bits, and all eight bits of
            // the byte.
            file[at] ^= pattern;
            const SignatureCheck check = Check(file, publisher->certPem);
            // Only the length bytes have a fixed outcome. For the DER bytes, the check only has to
            // return.
            if (at >= good.size() - 12) {
                EXPECT_EQ(check, SignatureCheck::Malformed) << "length byte " << at - start;
            }
        }
    }
}

// A missing path and a path that names a folder must both give Unreadable rather than NoSignature.
TEST_F(SignatureTest, AFileThatCannotBeReadIsUnreadable) {
    EXPECT_EQ(VerifyProgramSignature(dir.Path() / "missing", publisher->certPem),
              SignatureCheck::Unreadable);
    EXPECT_EQ(VerifyProgramSignature(dir.Path(), publisher->certPem), SignatureCheck::Unreadable);
}

// The signed file is the program unchanged, then the signature; it stays runnable, and the
// program can be signed in place.
TEST_F(SignatureTest, SigningKeepsTheProgramAndItsPermissions) {
    const fs::path program = dir.Write("program", Program());
    // Adds the owner's execute bit so that the test can check it survives signing.
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
    std::string error;
    // Input and output are the same path, so the program is signed in place.
    ASSERT_TRUE(SignProgram(program, program, publisher->certPem, publisher->keyPem, error))
        << error;
    const std::string file = dir.Read("program");
    EXPECT_EQ(file.substr(0, Program().size()), Program());
    // The file must be exactly program, signature and the 12-byte trailer, with nothing between
    // them.
    EXPECT_EQ(file.size(), Program().size() + SignatureLength(file) + 12);
    EXPECT_EQ(file.substr(file.size() - 8), "KVNSIG01");
    EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
    // Signing in place must not leave its staging file behind.
    EXPECT_FALSE(fs::exists(StagingPathFor(program)));
    EXPECT_EQ(VerifyProgramSignature(program, publisher->certPem), SignatureCheck::Good);
}

TEST_F(SignatureTest, SigningFailuresLeaveTheOutputAlone) {
    const fs::path program = dir.Write("program", Program());
    // An existing output with known content, so that any write to it on failure shows.
    const fs::path out = dir.Write("out", "previous");
    struct Case {
        const char* name;
        fs::path input;
        std::string cert;
        std::string key;
    };
    // The last two cases swap the texts: the certificate slot gets a key, and the key slot gets a
    // certificate.
    const std::vector<Case> cases = {
        {"missing input", dir.Path() / "missing", publisher->certPem, publisher->keyPem},
        {"key of another certificate", program, publisher->certPem, other->keyPem},
        {"no certificate", program, publisher->keyPem, publisher->keyPem},
        {"no key", program, publisher->certPem, publisher->certPem},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(SignProgram(c.input, out, c.cert, c.key, error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(dir.Read("out"), "previous");
        // No staging file may remain after a failed signing either.
        EXPECT_FALSE(fs::exists(StagingPathFor(out)));
    }
}

// A readable file at the configured path gives its content unchanged. A missing file or an empty
// path gives the built-in set.
TEST_F(SignatureTest, TrustedCertificatesComeFromTheSettingsElseTheBuiltInOnes) {
    std::string publisherCert = dir.Write("publisher.pem", publisher->certPem).string();
    EXPECT_EQ(TrustedPublisherCertificates(publisherCert), publisher->certPem);
    publisherCert = (dir.Path() / "missing.pem").string();
    EXPECT_EQ(TrustedPublisherCertificates(publisherCert), BuiltinPublisherCertificates());
    publisherCert.clear();
    EXPECT_EQ(TrustedPublisherCertificates(publisherCert), BuiltinPublisherCertificates());
}

struct ToolRun {
    int status = -1;
    std::string errors;
};

// Runs the built tool named by KORVANE_SIGN_TOOL with the given arguments. Its output goes to
// /dev/null, and its errors go to the file "stderr", which is cut to zero length on each run. The
// result is the exit code, or -1 if the tool cannot start or does not exit normally. argv points
// into args, which is taken by value and lives until the spawn is done.
ToolRun RunTool(const test::TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), KORVANE_SIGN_TOOL);
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string errors = (dir.Path() / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    ToolRun run;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << KORVANE_SIGN_TOOL;
        return run;
    }
    int status = 0;
    // The status is kept only for a normal exit; a child ended by a signal leaves -1.
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    run.errors = dir.Read("stderr");
    return run;
}

// Exit codes as the checks expect them: 0 for success and for --help, 1 for a signature that does
// not verify, with "not valid" on stderr, and 2 for a usage error, such as a missing --cert or
// --key.
TEST_F(SignatureTest, TheToolSignsAndVerifies) {
    const std::string cert = dir.Write("cert.pem", publisher->certPem).string();
    const std::string key = dir.Write("key.pem", publisher->keyPem).string();
    const std::string otherCert = dir.Write("other.pem", other->certPem).string();
    const std::string in = dir.Write("program", Program()).string();
    const std::string out = (dir.Path() / "signed").string();

    EXPECT_EQ(RunTool(dir, {"sign", "--cert", cert, "--key", key, in, out}).status, 0);
    EXPECT_EQ(RunTool(dir, {"verify", "--cert", cert, out}).status, 0);
    EXPECT_EQ(VerifyProgramSignature(out, publisher->certPem), SignatureCheck::Good);

    const ToolRun foreign = RunTool(dir, {"verify", "--cert", otherCert, out});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_NE(foreign.errors.find("not valid"), std::string::npos) << foreign.errors;

    std::string tampered = dir.Read("signed");
    // Byte 10 lies inside the program part, so the signature no longer matches it.
    tampered[10] ^= 1;
    dir.Write("signed", tampered);
    EXPECT_EQ(RunTool(dir, {"verify", "--cert", cert, out}).status, 1);
    // The unsigned input has no trailer, and verifying it also exits with 1.
    EXPECT_EQ(RunTool(dir, {"verify", "--cert", cert, in}).status, 1);

    const ToolRun usage = RunTool(dir, {"verify", out});
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.errors.find("--cert"), std::string::npos) << usage.errors;
    EXPECT_EQ(RunTool(dir, {"sign", "--cert", cert, in, out}).status, 2);
    EXPECT_EQ(RunTool(dir, {"--help"}).status, 0);
}

} // namespace
} // namespace korvane
