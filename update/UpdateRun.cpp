#include "update/UpdateRun.h"

namespace korvane {

int RunUpdate(UpdateJob& job) {
    // The exchange with the server, the log upload and the synchronisation of the card arrive
    // with the update run; until then a run ends at once.
    (void)job;
    return 0;
}

} // namespace korvane
