// Mapping of the fixed "/opt" paths under AW_ROOT; see fixed_paths.h.
#include "fixed_paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Moves a path under "/opt" to the root named by AW_ROOT: with the root "/tmp/t", "/opt/logs"
// becomes "/tmp/t/logs".
extern "C" const char *aw_fixed_path(const char *real_path, char *buf, size_t len) {
    static const char kOpt[] = "/opt";
    const char *root = std::getenv(AW_ROOT_ENV);
    // The next character must end the path component, so "/optional" is not moved.
    bool under_opt = std::strncmp(real_path, kOpt, sizeof kOpt - 1) == 0 &&
                     (real_path[sizeof kOpt - 1] == '/' || real_path[sizeof kOpt - 1] == '\0');
    int n;
    if (root && *root && under_opt)
        n = std::snprintf(buf, len, "%s%s", root, real_path + sizeof kOpt - 1);
    else
        n = std::snprintf(buf, len, "%s", real_path);
    if (n < 0 || static_cast<size_t>(n) >= len) return nullptr;
    return buf;
}
