// Critical-error report files (see error_report.h): pretty JSON, every value
// a string, status texts from the status table.
#include "error_report.h"

#include <json-c/json.h>

#include <cstdio>

#include "app_reply.h"
#include "log.h"

namespace {

// Reads all 32 entries, so the caller must mark unused ones with node id -1; an entry left at zero
// would be reported as node "0". The returned array belongs to the caller until it is added to an
// object.
json_object *node_array(const ClusterStatusEntry *nodes) {
    json_object *arr = json_object_new_array();
    for (int i = 0; i < ERR_REPORT_NODES; ++i) {
        if (nodes[i].node_id == -1) continue;
        char id[16];
        std::snprintf(id, sizeof id, "%d", nodes[i].node_id);
        json_object *o = json_object_new_object();
        json_object_object_add(o, "Node", json_object_new_string(id));
        json_object_object_add(
            o, "Status",
            json_object_new_string(Zym2ResultAsString(static_cast<uint32_t>(nodes[i].status))));
        json_object_array_add(arr, o);
    }
    return arr;
}

void head(json_object *root, uint16_t opcode, uint8_t msg_type, uint32_t status) {
    json_object_object_add(root, "Command",
                           json_object_new_string(optype_to_str(opcode, msg_type)));
    // A status of 0 leaves the "Command Status" member out altogether.
    if (status != 0)
        json_object_object_add(root, "Command Status",
                               json_object_new_string(Zym2ResultAsString(status)));
}

// Consumes root: the final put frees the whole tree, whether or not the file was written. A failed
// write is only logged, and the caller is not told.
void write(const char *path, json_object *root) {
    int rc = json_object_to_file_ext(path, root, JSON_C_TO_STRING_PRETTY);
    if (rc != 0) LOG_DBG("Failed to write json file %s. Error code: %d", path, rc);
    json_object_put(root);
}

}  // namespace

void create_and_add_error_info_object(const ClusterStatusEntry *nodes, json_object *array,
                                      uint64_t key_handle) {
    // The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminator.
    char key[24];
    std::snprintf(key, sizeof key, "%lu", static_cast<unsigned long>(key_handle));
    json_object *o = json_object_new_object();
    json_object_object_add(o, "Key Handle", json_object_new_string(key));
    json_object_object_add(o, "Cluster Status", node_array(nodes));
    // The array takes over the reference to o, so it must not be released here.
    json_object_array_add(array, o);
}

void dump_key_err_info_to_file(const char *path, const CriticalKeyErrInfo *info) {
    json_object *root = json_object_new_object();
    head(root, info->opcode, info->msg_type, info->status);
    json_object *sync = json_object_new_array();
    json_object *cleanup = json_object_new_array();
    // The index is tested before the handle is read, so a full table of 50 keys needs no closing
    // 0. Entry k of both status tables belongs to key k; with no keys, both arrays are written
    // empty.
    for (int k = 0; k < ERR_REPORT_MAX_KEYS && info->key_handles[k] != 0; ++k) {
        create_and_add_error_info_object(info->sync[k], sync, info->key_handles[k]);
        create_and_add_error_info_object(info->cleanup[k], cleanup, info->key_handles[k]);
    }
    json_object_object_add(root, "Key Sync Info", sync);
    json_object_object_add(root, "Key Cleanup Info", cleanup);
    write(path, root);
}

// Status and message type come as arguments because CriticalErrInfo has no fields for them.
void dump_err_info_to_file(const char *path, const CriticalErrInfo *info, uint32_t status,
                           uint8_t msg_type) {
    json_object *root = json_object_new_object();
    head(root, info->opcode, msg_type, status);
    json_object_object_add(root, "Cluster Status", node_array(info->nodes));
    write(path, root);
}
