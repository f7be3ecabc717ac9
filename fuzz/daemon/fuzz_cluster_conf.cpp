// Fuzzes the cluster info reader with the input as the file's JSON.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

#include "daemon_conf.h"
#include "fuzz_json_input.h"

namespace {
DaemonConf g_cluster;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    json_object *root = parse_fuzz_input(data, size);
    if (!root) return 0;
    if (read_cluster_conf_json(root, "cluster.info", &g_cluster) == 0) {
        // Whatever was accepted must be within the fixed limits.
        uint32_t total = 0;
        for (uint32_t z = 0; z < g_cluster.nzones; ++z) total += g_cluster.zones[z].nservers;
        if (total != g_cluster.nservers || total > 32) __builtin_trap();
    }
    del_daemon_conf(&g_cluster);
    json_object_put(root);
    return 0;
}
