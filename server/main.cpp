// korvane-server: serves the updater's scripts and the policy site from a distribution folder,
// keeping its state in a data folder; also the admin commands on that folder.

#include "server/Commands.h"

#include <csignal>
#include <iostream>
#include <pthread.h>
#include <string>
#include <vector>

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

    const std::vector<std::string> args(argv + 1, argv + argc);
    return korvane::server::RunCommand(args, {std::cin, std::cout, std::cerr}, [&stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
    });
}
