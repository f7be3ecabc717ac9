// Status code texts and the classification tests. Pure functions over
// constant tables; safe from any thread.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "zym2_status.h"

namespace {

// Looks up texts for status codes and service ids, and answers yes-or-no questions about codes,
// flags and opcodes from fixed ranges and lists. No function depends on an earlier call to
// another. Texts are returned as pointers to constant strings, which the caller must not free.
struct StatusText {
    StatusCode code;
    const char *text;
};

// Entries must ascend by code: Zym2ResultAsString does a binary search, so one out of order can be
// missed.
constexpr StatusText kStatusTexts[] = {
#include "status_texts.inc"
};

constexpr const char kUnknownText[] =
    "Error: new error from underlying FW/SW, might need to upgrade to new SW to decode";

// The position is the id, from 0 for AUDIT_MGMT to 10 for USER_MGMT_EXTENDED; a name put in the
// middle would shift those after it.
constexpr const char *kServiceNames[] = {
    "AUDIT_MGMT", "BACKUP_BY_CO",     "CLONING",          "USER_MGMT",
    "MISC_CO",    "USE_KEY",          "MANAGE_KEY",       "SET_PARTITION_DATA",
    "SET_ATTR_TRUSTED", "SM_MGMT",    "USER_MGMT_EXTENDED",
};

bool opcode_in(uint16_t opcode, std::initializer_list<uint16_t> set) {
    return std::find(set.begin(), set.end(), opcode) != set.end();
}

}  // namespace

extern "C" const char *Zym2ResultAsString(StatusCode code) {
    const StatusText *end = std::end(kStatusTexts);
    const StatusText *it = std::lower_bound(
        std::begin(kStatusTexts), end, code,
        [](const StatusText &entry, StatusCode c) { return entry.code < c; });
    if (it != end && it->code == code) return it->text;
    // Copied once so that the printed number and text belong to the same error.
    int err = errno;
    std::printf("error code %x, errno %d %s\n", code, err, err ? std::strerror(err) : "");
    return kUnknownText;
}

extern "C" bool amberward_error_code(StatusCode code) {
    return code >= ZYM2_ERR_DAEMON_CONN && code <= ZYM2_ERR_DAEMON_LAST &&
           code != ZYM2_ERR_SERVER_CRITICAL;
}

// Accepts at most one of the bits 1, 2 and 4: 4 passes, 6 does not.
extern "C" bool is_valid_sm_flags(uint32_t flags) {
    return flags == 0 || flags == 1 || flags == 2 || flags == 4;
}

extern "C" bool is_valid_ha_op(uint8_t msg_type, uint16_t opcode, uint32_t sm_flags,
                               uint32_t node_mask) {
    if (msg_type == 'V')
        return opcode_in(opcode, {9, 13, 14, 15, 18, 21, 23, 24, 25, 27, 45, 69, 130, 155, 191,
                                  205, 218, 219, 220, 222, 226, 231, 241, 266});
    if (msg_type == 'r') {
        if (opcode == 1 || opcode == 2) return true;
        // A request for several nodes: no mask (all nodes) or more than one bit.
        bool several_nodes = node_mask == 0 || (node_mask & (node_mask - 1)) != 0;
        // The mask test clears the lowest set bit: 6 & 5 leaves 4, so several nodes; 4 & 3 leaves
        // 0, so one node.
        return (sm_flags & 4) != 0 && several_nodes;
    }
    return false;
}

// The opcodes are those is_valid_ha_op lists for 'V', less 9, 13, 14, 45, 191, 205 and 266.
extern "C" bool is_valid_cluster_ha_op_response(uint16_t opcode, StatusCode status) {
    return status == ZYM2_CLUSTER_OP_PARTIAL &&
           opcode_in(opcode, {15, 18, 21, 23, 24, 25, 27, 69, 130, 155, 218, 219, 220, 222, 226,
                              231, 241});
}

extern "C" const char *get_service_name_by_id(uint32_t id) {
    if (id < std::size(kServiceNames)) return kServiceNames[id];
    return "Unsupported Service id";
}
