#include "net/ProxyDiscovery.h"

namespace korvane {

// No source is asked yet: every request goes out directly.
bool DiscoverProxy(std::u16string& /*proxy*/) {
    return false;
}

} // namespace korvane
