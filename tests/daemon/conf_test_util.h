// Configuration files for daemon tests: the repository's sample file with
// edits applied (set, delete a key, delete a section), written to a path.
#ifndef AW_TESTS_DAEMON_CONF_TEST_UTIL_H
#define AW_TESTS_DAEMON_CONF_TEST_UTIL_H

#include <json-c/json.h>

#include <string>
#include <vector>

namespace awtest {

// One change to the sample: set a key to a JSON text, delete a key, or
// delete a section (empty key).
struct ConfEdit {
    std::string section;
    std::string key;
    std::string json;
    bool del = false;
};
inline ConfEdit set(const std::string &s, const std::string &k, const std::string &json) {
    return {s, k, json, false};
}
inline ConfEdit drop(const std::string &s, const std::string &k = "") {
    return {s, k, "", true};
}

inline std::string sample_conf_path() {
    return AW_SAMPLE_CONF;
}

// Writes the sample with `edits` applied to `path` (strict JSON).
inline bool write_edited_conf(const std::string &path, const std::vector<ConfEdit> &edits) {
    json_object *root = json_object_from_file(sample_conf_path().c_str());
    if (!root) return false;
    for (const ConfEdit &e : edits) {
        if (e.key.empty()) {
            json_object_object_del(root, e.section.c_str());
            continue;
        }
        json_object *sec = nullptr;
        if (!json_object_object_get_ex(root, e.section.c_str(), &sec)) continue;
        if (e.del) {
            json_object_object_del(sec, e.key.c_str());
            continue;
        }
        // "null" parses to no object: only a parse error is a failure.
        json_tokener_error err = json_tokener_success;
        json_object *v = json_tokener_parse_verbose(e.json.c_str(), &err);
        if (err != json_tokener_success) {
            json_object_put(root);
            return false;
        }
        json_object_object_add(sec, e.key.c_str(), v);
    }
    bool ok = json_object_to_file_ext(path.c_str(), root, JSON_C_TO_STRING_PRETTY) == 0;
    json_object_put(root);
    return ok;
}

inline std::string quoted(const std::string &s) {
    return "\"" + s + "\"";
}

}  // namespace awtest

#endif
