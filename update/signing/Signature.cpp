#include "update/signing/Signature.h"

#include "platform/AtomicFile.h"
#include "platform/ReadOnlyFile.h"

#include <array>
#include <climits>
#include <memory>
#include <system_error>
#include <vector>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace korvane {

namespace fs = std::filesystem;

namespace {

template <auto Free>
struct OpenSslFree {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};
struct X509StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using Bio = std::unique_ptr<BIO, OpenSslFree<BIO_free_all>>;
using Certificate = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using CertificateStack = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using CertificateStore = std::unique_ptr<X509_STORE, OpenSslFree<X509_STORE_free>>;
using CmsContent = std::unique_ptr<CMS_ContentInfo, OpenSslFree<CMS_ContentInfo_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;

// OpenSSL keeps its errors in a per-thread queue that libcurl reads after a failed TLS call; a
// check that fails here must not leave its errors behind for the next transfer to misreport.
struct ErrorQueueCleaner {
    ErrorQueueCleaner() = default;
    ErrorQueueCleaner(const ErrorQueueCleaner&) = delete;
    ErrorQueueCleaner& operator=(const ErrorQueueCleaner&) = delete;
    ~ErrorQueueCleaner() { ERR_clear_error(); }
};

// Largest certificate file read from the settings; a bundle of a few certificates is a few KiB.
constexpr std::uintmax_t kMaxCertificateFileSize = 1024 * 1024;

enum class ReadResult { Ok, Unreadable, TooLarge };

// The whole content of a regular file no larger than `limit`.
ReadResult ReadWholeFile(const fs::path& path, std::uintmax_t limit, std::string& content) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return ReadResult::Unreadable;
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        return ReadResult::Unreadable;
    }
    if (size > limit) {
        return ReadResult::TooLarge;
    }
    ReadOnlyFile file(path);
    if (!file.IsOpen()) {
        return ReadResult::Unreadable;
    }
    try {
        content.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return ReadResult::Unreadable;
    }
    if (file.ReadFull(content.data(), content.size()) != static_cast<std::ptrdiff_t>(size)) {
        return ReadResult::Unreadable;
    }
    // A file that grew since its size was taken is being written: what was read is not it.
    char extra = 0;
    if (file.Read(&extra, 1) != 0) {
        return ReadResult::Unreadable;
    }
    return ReadResult::Ok;
}

Bio ReadOnlyMemory(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return nullptr;
    }
    return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Every certificate of a PEM bundle, in order; other PEM blocks (a key pasted alongside) are
// skipped. Empty when the text holds none.
CertificateStack ReadCertificates(std::string_view pem) {
    CertificateStack stack(sk_X509_new_null());
    Bio bio = ReadOnlyMemory(pem);
    if (!stack || !bio) {
        return nullptr;
    }
    for (;;) {
        const std::size_t before = BIO_ctrl_pending(bio.get());
        Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!certificate) {
            // The end of the text, or a damaged certificate block, which is passed over; a read
            // that consumed nothing ends the loop either way.
            ERR_clear_error();
            if (BIO_ctrl_pending(bio.get()) == 0 || BIO_ctrl_pending(bio.get()) >= before) {
                break;
            }
            continue;
        }
        if (sk_X509_push(stack.get(), certificate.get()) <= 0) {
            return nullptr;
        }
        certificate.release();
    }
    ERR_clear_error();
    return stack;
}

int RefusePassphrase(char*, int, int, void*) {
    return -1;
}

std::uint32_t ReadLittleEndian32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) |
           (static_cast<std::uint32_t>(bytes[3]) << 24);
}

std::string OpenSslReason() {
    const unsigned long error = ERR_peek_last_error();
    if (error == 0) {
        return "unknown OpenSSL error";
    }
    std::array<char, 256> text{};
    ERR_error_string_n(error, text.data(), text.size());
    return text.data();
}

} // namespace

const char* DescribeSignatureCheck(SignatureCheck result) {
    switch (result) {
    case SignatureCheck::Good:
        return "good signature by a trusted publisher certificate";
    case SignatureCheck::Unreadable:
        return "the file cannot be read";
    case SignatureCheck::NoSignature:
        return "the file is not signed";
    case SignatureCheck::Malformed:
        return "the signature is damaged";
    case SignatureCheck::Untrusted:
        return "the signature is not valid for any trusted publisher certificate";
    case SignatureCheck::NoTrustedCertificate:
        return "no trusted publisher certificate is configured";
    }
    return "unknown result";
}

SignatureCheck VerifyProgramSignature(const fs::path& program, std::string_view trustedPem) {
    const ErrorQueueCleaner cleaner;
    CertificateStack trusted = ReadCertificates(trustedPem);
    if (!trusted || sk_X509_num(trusted.get()) == 0) {
        return SignatureCheck::NoTrustedCertificate;
    }

    std::string file;
    if (ReadWholeFile(program, kMaxSignedFileSize, file) != ReadResult::Ok) {
        return SignatureCheck::Unreadable;
    }
    if (file.size() < kSignatureTrailerSize ||
        std::string_view(file).substr(file.size() - kSignatureMagic.size()) != kSignatureMagic) {
        return SignatureCheck::NoSignature;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    const std::size_t beforeTrailer = file.size() - kSignatureTrailerSize;
    const std::uint32_t signatureLength = ReadLittleEndian32(bytes + beforeTrailer);
    if (signatureLength == 0 || signatureLength > beforeTrailer) {
        return SignatureCheck::Malformed;
    }
    const std::size_t contentLength = beforeTrailer - signatureLength;

    const unsigned char* cursor = bytes + contentLength;
    CmsContent cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signatureLength)));
    // A detached signature over plain data, whose DER fills its space exactly: bytes between it
    // and the trailer would be covered by nothing.
    if (!cms || cursor != bytes + beforeTrailer ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data ||
        CMS_is_detached(cms.get()) != 1) {
        return SignatureCheck::Malformed;
    }

    CertificateStore store(X509_STORE_new());
    if (!store) {
        return SignatureCheck::Untrusted;
    }
    for (int i = 0; i < sk_X509_num(trusted.get()); ++i) {
        if (X509_STORE_add_cert(store.get(), sk_X509_value(trusted.get(), i)) != 1) {
            return SignatureCheck::Untrusted;
        }
    }
    // Each publisher certificate is an anchor by itself, whoever issued it; its dates do not
    // expire an updater that was installed long ago; and it signs programs, not mail, so the
    // S/MIME purpose CMS asks for by default does not apply.
    if (X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME) !=
            1 ||
        X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1) {
        return SignatureCheck::Untrusted;
    }

    // CMS_verify puts a memory BIO's content into a BIO of its own, which OpenSSL 3.0 loses when
    // the signature names a digest it does not know; behind a pass-through filter the content is
    // read where it is.
    Bio content(BIO_new(BIO_f_null()));
    Bio data = ReadOnlyMemory(std::string_view(file).substr(0, contentLength));
    if (!content || !data) {
        return SignatureCheck::Untrusted;
    }
    BIO_push(content.get(), data.release());
    // No extra certificates: the signer's certificate travels in the signature and counts only
    // through a chain that ends at a trusted one.
    if (CMS_verify(cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
        return SignatureCheck::Untrusted;
    }
    return SignatureCheck::Good;
}

bool SignProgram(const fs::path& input, const fs::path& output, std::string_view certPem,
                 std::string_view keyPem, std::string& error) {
    const ErrorQueueCleaner cleaner;
    std::string program;
    switch (ReadWholeFile(input, kMaxSignedFileSize, program)) {
    case ReadResult::Ok:
        break;
    case ReadResult::TooLarge:
        error = "cannot sign " + input.string() + ": larger than 512 MiB";
        return false;
    case ReadResult::Unreadable:
        error = "cannot read " + input.string();
        return false;
    }

    CertificateStack certificates = ReadCertificates(certPem);
    if (!certificates || sk_X509_num(certificates.get()) == 0) {
        error = "the certificate file holds no PEM certificate";
        return false;
    }
    // The first certificate signs; any others are its chain and travel with the signature.
    Certificate signer(sk_X509_shift(certificates.get()));

    Bio keyBio = ReadOnlyMemory(keyPem);
    PrivateKey key(keyBio
                       ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, RefusePassphrase, nullptr)
                       : nullptr);
    if (!key) {
        error = "the key file holds no unencrypted PEM private key";
        return false;
    }
    if (X509_check_private_key(signer.get(), key.get()) != 1) {
        error = "the private key does not belong to the certificate";
        return false;
    }

    Bio content = ReadOnlyMemory(program);
    if (!content) {
        error = "cannot sign " + input.string();
        return false;
    }
    CmsContent cms(CMS_sign(signer.get(), key.get(), certificates.get(), content.get(),
                            CMS_DETACHED | CMS_BINARY));
    if (!cms) {
        error = "signing failed: " + OpenSslReason();
        return false;
    }
    const int derLength = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (derLength <= 0) {
        error = "signing failed: " + OpenSslReason();
        return false;
    }
    std::vector<unsigned char> der(static_cast<std::size_t>(derLength));
    unsigned char* cursor = der.data();
    if (i2d_CMS_ContentInfo(cms.get(), &cursor) != derLength) {
        error = "signing failed: " + OpenSslReason();
        return false;
    }
    if (program.size() + der.size() + kSignatureTrailerSize > kMaxSignedFileSize) {
        error = "cannot sign " + input.string() + ": the signed file would exceed 512 MiB";
        return false;
    }

    std::array<unsigned char, kSignatureTrailerSize> trailer{};
    const auto length = static_cast<std::uint32_t>(der.size());
    for (std::size_t i = 0; i < 4; ++i) {
        trailer[i] = static_cast<unsigned char>(length >> (8 * i));
    }
    kSignatureMagic.copy(reinterpret_cast<char*>(trailer.data() + 4), kSignatureMagic.size());

    const fs::path staging = StagingPathFor(output);
    StagingFile file;
    if (!file.Open(staging) || !file.Write(program.data(), program.size()) ||
        !file.Write(der.data(), der.size()) || !file.Write(trailer.data(), trailer.size())) {
        error = "cannot write " + output.string();
        return false;
    }
    // A signed program must still run: it keeps the permissions of the file it was made from.
    std::error_code ec;
    const fs::perms permissions = fs::status(input, ec).permissions();
    if (!ec) {
        fs::permissions(staging, permissions, ec);
    }
    if (!file.Commit(output)) {
        error = "cannot write " + output.string();
        return false;
    }
    return true;
}

std::string TrustedPublisherCertificates(const std::string& publisherCert) {
    // Only an absolute path counts: a relative one would be looked up on the card.
    if (!publisherCert.empty() && std::filesystem::path(publisherCert).is_absolute()) {
        std::string content;
        if (ReadWholeFile(publisherCert, kMaxCertificateFileSize, content) ==
            ReadResult::Ok) {
            return content;
        }
    }
    return std::string(BuiltinPublisherCertificates());
}

} // namespace korvane
