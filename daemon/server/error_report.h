/* The JSON layout of the critical-error report files: one for a key
 * operation (per key, the synchronisation and clean-up status of every
 * node) and one for any other operation (the status of every node). The
 * cluster-wide operations decide when to write one and name the file. Any
 * thread; nothing shared. */
#ifndef AW_SERVER_ERROR_REPORT_H
#define AW_SERVER_ERROR_REPORT_H

#include <cstdint>

#include "zym2_msg.h"

struct json_object;

enum { ERR_REPORT_MAX_KEYS = 50, ERR_REPORT_NODES = 32 };

/* One key operation: up to 50 key handles, ended by 0. */
struct CriticalKeyErrInfo {
    uint16_t opcode;
    uint8_t msg_type;
    uint32_t status;
    uint64_t key_handles[ERR_REPORT_MAX_KEYS];
    ClusterStatusEntry sync[ERR_REPORT_MAX_KEYS][ERR_REPORT_NODES];
    ClusterStatusEntry cleanup[ERR_REPORT_MAX_KEYS][ERR_REPORT_NODES];
};

/* Any other operation. */
struct CriticalErrInfo {
    uint16_t opcode;
    ClusterStatusEntry nodes[ERR_REPORT_NODES];
};

void dump_key_err_info_to_file(const char *path, const CriticalKeyErrInfo *info);
void dump_err_info_to_file(const char *path, const CriticalErrInfo *info, uint32_t status,
                           uint8_t msg_type);
/* Appends {"Key Handle": "<decimal>", "Cluster Status": [{"Node", "Status"}
 * for every pair whose node id is not -1]} to `array`. */
void create_and_add_error_info_object(const ClusterStatusEntry *nodes, json_object *array,
                                      uint64_t key_handle);

#endif
