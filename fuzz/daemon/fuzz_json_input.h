// The fuzz input as one JSON document (null when it does not parse).
#ifndef AW_FUZZ_DAEMON_JSON_INPUT_H
#define AW_FUZZ_DAEMON_JSON_INPUT_H

#include <json-c/json.h>

#include <climits>
#include <cstddef>
#include <cstdint>

inline json_object *parse_fuzz_input(const uint8_t *data, size_t size) {
    if (size > INT_MAX) return nullptr;
    json_tokener *tok = json_tokener_new();
    json_object *root =
        json_tokener_parse_ex(tok, reinterpret_cast<const char *>(data), static_cast<int>(size));
    json_tokener_free(tok);
    return root;
}

#endif
