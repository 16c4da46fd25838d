// korvane-server: serves the updater's scripts and the policy site from a distribution folder,
// keeping its state in a data folder; also the admin commands on that folder.

#include "server/Commands.h"

#include <csignal>
#include <iostream>
#include <pthread.h>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv) {
    // SIGINT and SIGTERM are taken by sigwait below, not by a handler: blocked here, before any
    // thread starts, so that every thread of the server inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that hangs up while its answer is written must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
    // Blocks of a megabyte or more (a file list and its answer, some 19 MB each for 65535 files;
    // an uploaded body) are mapped on their own and given back when freed. Left to itself, glibc
    // raises this threshold after the first such block is freed, and then keeps the freed blocks
    // of every worker thread's arena: hundreds of megabytes after a few changes of the list.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // Fixing that threshold also fixes the one for handing back the free top of a heap at its
    // default of 128 KiB: the 256 KiB read buffer of each digest and each served file would then
    // be handed back and faulted in again every time. Twice the first, as glibc would set it.
    mallopt(M_TRIM_THRESHOLD, 2 << 20);
#endif

    const std::vector<std::string> args(argv + 1, argv + argc);
    return korvane::server::RunCommand(args, {std::cin, std::cout, std::cerr}, [&stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
    });
}
