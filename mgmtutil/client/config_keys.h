// Key readers of the configuration file: a text key declared once with its
// field, capacity and messages, "yes"/"no" keys, and the "scard" object.
// Main thread, during start-up only.
#ifndef AMBERW_CONFIG_KEYS_H
#define AMBERW_CONFIG_KEYS_H

#include <cstddef>

#include "mgmt_config.h"

namespace amberw {

// How a too-long message prints the field's capacity.
enum class LenArg { Int, Long, ULong };

// A text key copied into a char array at `offset` of a record of `size`
// bytes (at most size - 1 characters).
struct StringKey {
    const char *key;
    size_t offset;
    size_t size;
    const char *missing;   // format with the file path; nullptr: optional
    const char *too_long;  // format with the capacity
    LenArg arg;
    const char *exact;  // printed instead when the value is exactly `size` long
};

enum class KeyRead { Absent, Ok, Error };
KeyRead read_string_key(json_object *obj, const StringKey &k, void *record, const char *path);

enum class YesNo { Absent, Yes, No, Bad };
YesNo read_yes_no(json_object *obj, const char *key);

// The "scard" object (absent: the listener stays off).
bool read_scard(json_object *root, ScardListenerConfig &out, const char *path);

}  // namespace amberw

#endif
