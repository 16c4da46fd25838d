#pragma once

// Device passwords are kept only as salted PBKDF2-HMAC-SHA256 hashes. The stored text names the
// method and its cost so that both can change later without breaking the records already kept:
//   pbkdf2-sha256$ITERATIONS$SALT_HEX$HASH_HEX

#include <string>
#include <string_view>

namespace korvane::server {

inline constexpr int kDefaultPasswordIterations = 100000;

// A fresh record for `password` with a random salt; empty when the random source or the hash
// fails.
std::string HashPassword(std::string_view password, int iterations = kDefaultPasswordIterations);

// True when `password` matches `record`. A malformed record matches nothing. The comparison takes
// the same time whichever byte differs.
bool VerifyPassword(std::string_view password, std::string_view record);

// Spends the time of one verification without a record, so that an unknown serial number answers
// no faster than a wrong password.
void SpendVerificationTime(std::string_view password);

} // namespace korvane::server
