// The unlockCO template file: one signature path per server id under
// "Unlock CO signatures", created empty once and read per server.
#include <json-c/json.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client_helpers.h"

namespace amberw {

namespace {

// Writes and reads back a JSON file that maps keys such as "Node 3" to signature file paths.
// Creation leaves the paths empty, and the reader reports an empty one as missing. Both directions
// build their keys with node_key, so the spelling cannot drift apart.
constexpr const char *kSignatures = "Unlock CO signatures";
constexpr size_t kPathSize = 256;

bool node_key(uint32_t id, char *key, size_t len) {
    // snprintf returns the length it needed, so a cut key is detected. The largest id gives "Node
    // 4294967295", 15 characters, which with the terminator just fills the callers' 16 bytes.
    int n = std::snprintf(key, len, "Node %u", id);
    return n > 0 && static_cast<size_t>(n) < len;
}

}  // namespace

int create_unlockCO_template_file(const char *path) {
    if (!path) return -1;
    // An existing file is left untouched and reported as 1, so paths already entered survive.
    if (access(path, F_OK) == 0) return 1;
    json_object *root = json_object_new_object();
    json_object *sigs = json_object_new_object();
    // The root takes ownership of this object, and this object of the values added below, so one
    // put on the root releases the tree.
    json_object_object_add(root, kSignatures, sigs);
    for (uint32_t id = 0; id < kMaxServers; ++id) {
        char key[16];
        if (!node_key(id, key, sizeof key)) {
            std::printf("Failed to read key!\n");
            json_object_put(root);
            return -1;
        }
        json_object *value = json_object_new_string("");
        if (!value) {
            std::printf("Failed to return string object\n");
            json_object_put(root);
            return -1;
        }
        json_object_object_add(sigs, key, value);
    }
    int rc = json_object_to_file_ext(path, root, JSON_C_TO_STRING_PRETTY);
    json_object_put(root);
    if (rc != 0) {
        std::printf("Failed to dump json object to file\n");
        return -1;
    }
    return 0;
}

char *get_unlockCO_sign_path_for_node(const char *path, uint32_t server_id) {
    json_object *root = path ? json_object_from_file(path) : nullptr;
    if (!root) {
        std::printf("Template file got corrupted\n");
        return nullptr;
    }
    char key[16];
    json_object *sigs = nullptr, *value = nullptr;
    char *out = nullptr;
    if (!node_key(server_id, key, sizeof key)) {
        std::printf("Failed to create key\n");
    } else if (!json_object_is_type(root, json_type_object) ||
               !json_object_object_get_ex(root, kSignatures, &sigs) ||
               !json_object_object_get_ex(sigs, key, &value)) {
        std::printf("Failed to read json object\n");
    } else {
        // The text belongs to the JSON tree and goes away with it, so it is copied before the root
        // is released.
        const char *text = json_object_get_string(value);
        size_t len = text ? std::strlen(text) : 0;
        if (len == 0) {
            std::printf("sign filepath does not exist\n");
        } else if (len >= kPathSize) {
            std::printf("Failed to read signature filepath from template file\n");
        } else if (!(out = static_cast<char *>(std::calloc(1, kPathSize)))) {
            std::printf("Failed to allocate memory\n");
        } else {
            // The length is at most 255 and calloc zeroed all 256 bytes, so the copy is
            // terminated. The caller releases it with free.
            std::memcpy(out, text, len);
        }
    }
    json_object_put(root);
    return out;
}

}  // namespace amberw
