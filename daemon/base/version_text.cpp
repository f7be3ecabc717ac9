// The display form of a version record (see version_text.h).
#include "version_text.h"

#include <cstdio>

char *get_version_string(const uint8_t *v, char *buf) {
    if (v[4])
        std::snprintf(buf, 64, "%u.%02u.%02u.%02u-Tag%02u", v[0], v[1], v[2], v[3], v[4]);
    else
        std::snprintf(buf, 64, "%u.%02u.%02u.%02u", v[0], v[1], v[2], v[3]);
    return buf;
}
