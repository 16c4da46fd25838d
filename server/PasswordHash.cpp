/*
 * Stores and checks passwords as text records of the form "pbkdf2-sha256$ITERATIONS$SALT$HASH".
 * HashPassword draws a random 16-byte salt, derives a 32-byte PBKDF2-HMAC-SHA256 key and writes
 * both in lowercase hex. VerifyPassword splits a record with ParseRecord, derives again with that
 * record's salt, count and hash length, and compares the results with CRYPTO_memcmp. A record that
 * does not parse still costs one derivation through SpendVerificationTime, and derived keys are
 * wiped with OPENSSL_cleanse after use.
 */
#include "server/PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvane::server {

namespace {

constexpr std::string_view kMethod = "pbkdf2-sha256";
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;
// Guards against a record that would make one login take minutes.
constexpr int kMaxIterations = 10'000'000;

// Writes the high nibble first, so the byte 0x3c gives "3c".
std::string ToHex(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

// Accepts only lowercase digits, matching ToHex's output; 'A' gives -1, so a record in uppercase
// hex fails to parse.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Odd length or any non-hex character rejects the whole text; empty text gives an empty vector,
// which ParseRecord then rejects.
std::optional<std::vector<std::uint8_t>> FromHex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = HexValue(text[i]);
        const int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

bool Derive(std::string_view password, const std::uint8_t* salt, std::size_t saltSize,
            int iterations, std::uint8_t* out, std::size_t outSize) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                             static_cast<int>(saltSize), iterations, EVP_sha256(),
                             static_cast<int>(outSize), out) == 1;
}

struct ParsedRecord {
    int iterations = 0;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> hash;
};

// Requires exactly four '$'-separated fields: the loop demands a '$' after each of the first three
// fields and none after the fourth, so "a$b$c" and "a$b$c$d$e" both fail. The count must be all
// decimal digits within 1..kMaxIterations, and salt and hash may be any non-empty lowercase hex.
std::optional<ParsedRecord> ParseRecord(std::string_view record) {
    std::array<std::string_view, 4> fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t end = record.find('$');
        if ((end == std::string_view::npos) != (i + 1 == fields.size())) {
            return std::nullopt;
        }
        fields[i] = record.substr(0, end);
        record = end == std::string_view::npos ? std::string_view() : record.substr(end + 1);
    }
    if (fields[0] != kMethod) {
        return std::nullopt;
    }
    ParsedRecord parsed;
    const auto [end, error] =
        std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), parsed.iterations);
    if (error != std::errc() || end != fields[1].data() + fields[1].size() ||
        parsed.iterations < 1 || parsed.iterations > kMaxIterations) {
        return std::nullopt;
    }
    auto salt = FromHex(fields[2]);
    auto hash = FromHex(fields[3]);
    if (!salt || !hash || salt->empty() || hash->empty()) {
        return std::nullopt;
    }
    parsed.salt = std::move(*salt);
    parsed.hash = std::move(*hash);
    return parsed;
}

} // namespace

// Returns an empty string for an out-of-range count or when random bytes or derivation fail. For
// 1000 iterations the record is "pbkdf2-sha256$1000$", then 32 hex salt characters, '$' and 64 hex
// hash characters.
std::string HashPassword(std::string_view password, int iterations) {
    if (iterations < 1 || iterations > kMaxIterations) {
        return {};
    }
    std::array<std::uint8_t, kSaltSize> salt{};
    std::array<std::uint8_t, kHashSize> hash{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
        !Derive(password, salt.data(), salt.size(), iterations, hash.data(), hash.size())) {
        return {};
    }
    std::string record(kMethod);
    record += '$';
    record += std::to_string(iterations);
    record += '$';
    record += ToHex(salt.data(), salt.size());
    record += '$';
    record += ToHex(hash.data(), hash.size());
    OPENSSL_cleanse(hash.data(), hash.size());
    return record;
}

bool VerifyPassword(std::string_view password, std::string_view record) {
    const auto parsed = ParseRecord(record);
    if (!parsed) {
        SpendVerificationTime(password);
        return false;
    }
    // Sized from the stored hash, so a record of any hash length is compared byte for byte.
    std::vector<std::uint8_t> derived(parsed->hash.size());
    if (!Derive(password, parsed->salt.data(), parsed->salt.size(), parsed->iterations,
                derived.data(), derived.size())) {
        return false;
    }
    const bool same = CRYPTO_memcmp(derived.data(), parsed->hash.data(), derived.size()) == 0;
    OPENSSL_cleanse(derived.data(), derived.size());
    return same;
}

// Runs one derivation with a fixed salt at the default count and discards the result.
void SpendVerificationTime(std::string_view password) {
    static constexpr std::array<std::uint8_t, kSaltSize> kSalt{};
    std::array<std::uint8_t, kHashSize> ignored{};
    Derive(password, kSalt.data(), kSalt.size(), kDefaultPasswordIterations, ignored.data(),
           ignored.size());
}

} // namespace korvane::server
