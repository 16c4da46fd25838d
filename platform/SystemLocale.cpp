/*
 * Reads the messages locale from the environment and skips any variable that is set but empty.
 */
#include "platform/SystemLocale.h"

#include <cstdlib>

namespace korvane {

std::string SystemLocaleName() {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return "C";
}

} // namespace korvane
