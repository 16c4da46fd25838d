#pragma once

// Writing a file on the card so that a crash or power loss at any moment leaves either the old or
// the new content, never a torn file: the bytes go to a staging file beside the target, are flushed
// to the medium, and the staging file is renamed over the target.

#include <cstddef>
#include <filesystem>
#include <span>

namespace korvane {

// Suffix of the staging files this program writes beside their targets.
inline constexpr const char* kStagingSuffix = ".korvane-part";

// The staging file used for `target`: same folder, same name plus the staging suffix.
std::filesystem::path StagingPathFor(const std::filesystem::path& target);

// Replaces `target` with `bytes`. Returns false when any step fails; the target then keeps its
// previous content (or stays absent) and no staging file is left behind. The target's folder must
// exist: it is never created here.
bool ReplaceFileAtomically(const std::filesystem::path& target, std::span<const std::byte> bytes);

// Flushes an open file descriptor's data to the medium. Returns false on failure.
bool FlushToMedium(int fd);

// Makes a completed rename inside `folder` durable (a no-op where the system has no such notion).
void FlushFolder(const std::filesystem::path& folder);

} // namespace korvane
