/*
 * Holds one process-wide opener behind a mutex; setting replaces it, and opening calls it.
 */
#include "platform/DesktopOpen.h"

#include <mutex>
#include <utility>

namespace korvane {

namespace {
std::mutex g_openerMutex;
DesktopOpener g_opener;
} // namespace

void SetDesktopOpener(DesktopOpener opener) {
    const std::lock_guard lock(g_openerMutex);
    g_opener = std::move(opener);
}

bool OpenWithDesktop(const std::filesystem::path& file) {
    DesktopOpener opener;
    {
        const std::lock_guard lock(g_openerMutex);
        // The copy is called outside the lock, so a slow opener never blocks SetDesktopOpener.
        opener = g_opener;
    }
    return opener ? opener(file) : false;
}

} // namespace korvane
