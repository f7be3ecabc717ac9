// Typed readers of one JSON value each, with their bounds and log lines.
// They run on the main thread while the configuration is read; a failure
// leaves the caller's buffer or value as it was.
#include <json-c/json.h>

#include <cinttypes>
#include <cstring>

#include "daemon_conf.h"
#include "log.h"

namespace {

/* Whether `key` is in `obj`, its value in *v. A key written with JSON null
 * is present with a null value: a value of the wrong type, never a missing
 * key that would quietly take the default. */
bool get_key(json_object *obj, const char *key, json_object **v) {
    *v = nullptr;
    return obj && json_object_is_type(obj, json_type_object) &&
           json_object_object_get_ex(obj, key, v);
}

}  // namespace

char *cfg_readstring(json_object *obj, const char *key, char *buf, size_t n, const char *section,
                     const char *file) {
    json_object *v;
    if (!get_key(obj, key, &v)) {
        LOG_ERR("The key tag  %s  in  %s is missing from %s", key, section, file);
        return nullptr;
    }
    if (!json_object_is_type(v, json_type_string)) {
        LOG_ERR("Invalid value for key %s", key);
        return nullptr;
    }
    size_t len = static_cast<size_t>(json_object_get_string_len(v));
    if (len >= n) {
        LOG_ERR(" %s in  %s should be less than %d characters", key, section, static_cast<int>(n));
        return nullptr;
    }
    std::memcpy(buf, json_object_get_string(v), len + 1);
    return buf;
}

int cfg_read_bool(json_object *obj, const char *key, uint8_t *out, const char *section,
                  const char *file) {
    json_object *v;
    if (!get_key(obj, key, &v)) {
        LOG_ERR("The key tag  %s \" in  %s \" is missing from %s", key, section, file);
        return -1;
    }
    // Booleans are the strings "yes" and "no"; JSON true/false are refused.
    const char *text = json_object_is_type(v, json_type_string) ? json_object_get_string(v) : "";
    if (std::strcmp(text, "yes") == 0) {
        *out = 1;
        return 0;
    }
    if (std::strcmp(text, "no") == 0) {
        *out = 0;
        return 0;
    }
    LOG_ERR("Invalid value provided for \" %s in  %s \"  ", key, section);
    return -1;
}

namespace {

// What the two integer readers share: the bounds sanity check and the
// missing key. True with *v the value (null for a JSON null) when the key
// is present; false with *rc set otherwise (0 when an optional key is
// missing and the default stays).
bool find_integer(json_object *obj, const char *key, bool bounds_ok, const char *section,
                  const char *file, int optional, int current, const char *func,
                  const char *mandatory_fmt, int mandatory_rc, json_object **v, int *rc) {
    if (!bounds_ok) {
        LOG_ERR_AS(func, "Invalid input.");
        *rc = -1;
        return false;
    }
    if (get_key(obj, key, v)) return true;
    if (optional) {
        LOG_INF_AS(func, "The key tag  \"%s\" in \"%s\" is missing from %s, using default value %d",
                   key, section, file, current);
        *rc = 0;
    } else {
        aw_log(AW_LOG_ERR, func, mandatory_fmt, key, section, file);
        *rc = mandatory_rc;
    }
    return false;
}

}  // namespace

int cfg_readint(json_object *obj, const char *key, int32_t *inout, int32_t min, int32_t max,
                const char *section, const char *file, int optional) {
    int rc = 0;
    json_object *v;
    if (!find_integer(obj, key, min <= max, section, file, optional, *inout, __func__,
                      "The key tag  \"%s\" in \"%s\" is missing from %s", -2, &v, &rc))
        return rc;
    // json-c clamps integers beyond 64 bits, so the bounds test still refuses them.
    int64_t value = json_object_is_type(v, json_type_int) ? json_object_get_int64(v) : 0;
    if (!json_object_is_type(v, json_type_int) || value < min || value > max) {
        LOG_ERR("Invalid value provided for \" %s in  %s \" (range %d - %d) ", key, section, min,
                max);
        return -1;
    }
    *inout = static_cast<int32_t>(value);
    return 0;
}

int cfg_readushort(json_object *obj, const char *key, uint16_t *inout, uint16_t min, uint16_t max,
                   const char *section, const char *file, int optional) {
    int rc = 0;
    json_object *v;
    if (!find_integer(obj, key, min <= max, section, file, optional, *inout, __func__,
                      "The key tag  %s \" %s \" is missing from %s", -1, &v, &rc))
        return rc;
    // Taken as a 32-bit value (json-c clamps larger ones) before the bounds test.
    int32_t value = json_object_is_type(v, json_type_int) ? json_object_get_int(v) : -1;
    if (!json_object_is_type(v, json_type_int) || value < min || value > max) {
        LOG_ERR("Invalid value provided for \" %s in  %s \" (range %hu - %hu) ", key, section, min,
                max);
        return -1;
    }
    *inout = static_cast<uint16_t>(value);
    return 0;
}
