// The version-range check; alone in its file so that programs linking only
// the SDK core's pure layouts (the smart-card link codec) need nothing else.
#include <cstdint>

#include "zym2_init.h"

extern "C" int version_compatible(uint32_t version, uint32_t minimum, uint32_t maximum) {
    uint32_t major = version & 0xFF, minor = (version >> 8) & 0xFF;
    uint32_t min_major = minimum & 0xFF, min_minor = (minimum >> 8) & 0xFF;
    uint32_t max_major = maximum & 0xFF, max_minor = (maximum >> 8) & 0xFF;
    if (major < min_major || major > max_major) return 1;
    if (major == min_major && minor < min_minor) return 1;
    if (major == max_major && minor > max_minor) return 1;
    return 0;
}
