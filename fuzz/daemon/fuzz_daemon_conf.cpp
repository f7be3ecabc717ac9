// Fuzzes the configuration reader: the input as a whole document, and as
// changes merged section by section into the shipped sample, so the reader
// gets past the first sections with fuzzed values.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

#include "daemon_conf.h"
#include "fuzz_json_input.h"
#include "log.h"

namespace {

DaemonConf g_conf;  // large; kept off the stack

void read_and_release(json_object *root) {
    read_daemon_conf_json(root, &g_conf);
    del_daemon_conf(&g_conf);
    log_level = 7;
}

json_object *sample() {
    static json_object *s = json_object_from_file(AW_SAMPLE_CONF);
    return s;
}

// Copies the sample and puts every key of every section object of `patch`
// into the copy's section of the same name (values replaced or added).
json_object *merged(json_object *patch) {
    json_object *copy = nullptr;
    if (json_object_deep_copy(sample(), &copy, nullptr) != 0) return nullptr;
    json_object_object_foreach(patch, name, section) {
        json_object *target = nullptr;
        if (!json_object_is_type(section, json_type_object) ||
            !json_object_object_get_ex(copy, name, &target) ||
            !json_object_is_type(target, json_type_object)) {
            json_object_object_add(copy, name, json_object_get(section));
            continue;
        }
        json_object_object_foreach(section, key, value) {
            json_object_object_add(target, key, json_object_get(value));
        }
    }
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    json_object *root = parse_fuzz_input(data, size);
    if (!root) return 0;
    read_and_release(root);
    if (json_object_is_type(root, json_type_object) && sample()) {
        json_object *m = merged(root);
        if (m) {
            read_and_release(m);
            json_object_put(m);
        }
    }
    json_object_put(root);
    return 0;
}
