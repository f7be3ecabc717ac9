/* The 3DES key-reuse mitigation: when a node refuses a 3DES key at its
 * usage limit (153), the key is refreshed on that node (a request to the
 * server for a token key, extract and re-insert as a masked object for a
 * session key), and until then, or 240 s, 3DES work with it avoids that
 * node. mitigation_3des_key_usage_lock guards the list; it is taken before
 * a ServerCtx mutex and released before the answer handlers walk a
 * server's pending tree. */
#ifndef AW_RSRC_DES3_MITIGATION_H
#define AW_RSRC_DES3_MITIGATION_H

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "zym2_msg.h"

struct ServerCtx;

enum {
    DES3_MSG_TYPE_REFRESH = 20, /* request to the server for a token key */
    DES3_MSG_TYPE_DONE = 'l',   /* its answer */
    DES3_REFRESH_BODY = 24,     /* u64 key, u64 start seconds, u64 start nanoseconds */
    DES3_MASKED_OBJECT_MAX = 5120,
    DES3_EXPIRY_SEC = 240,
    DES3_PASS_GAP_SEC = 3,
};

struct Des3MitigationInfo {
    Des3MitigationInfo *prev;
    Des3MitigationInfo *next;
    uint64_t key_handle; /* as recorded with the refused request */
    int32_t node_id;
    int32_t in_progress;
    struct timespec start_time; /* monotonic */
};

extern Des3MitigationInfo mitigation_3des_key_usage_list; /* head sentinel */
extern pthread_mutex_t mitigation_3des_key_usage_lock;

void initiate_3des_key_usage_mitigation(const DaemonMsgHeader *hdr, ServerCtx *server,
                                        uint64_t key_handle);
int extract_3des_key_info(uint64_t key_handle, uint32_t app_sess_handle, ServerCtx *server);
void handle_3des_key_usage_mitigation_msg(const uint8_t *body, ServerCtx *server, uint32_t len,
                                          const uint32_t *status);
int handle_3des_key_extract_response(const DaemonMsgHeader *hdr, ServerCtx *server,
                                     const uint8_t *body, uint32_t body_len);
int handle_3des_key_insert_response(const DaemonMsgHeader *hdr, ServerCtx *server);
uint32_t get_3des_key_usage_servers_to_exclude(uint64_t key_handle);
int check_3des_key_usage_mitigation(uint64_t key_handle);
int is_3des_key_usage_miti_inprogress(uint64_t key_handle, uint32_t node_id);
void daemon_check_3des_key_usage_mitigation_status(void);
void del_server_3des_key_usage_mitigation_list(uint32_t node_id);
void del_3des_key_usage_mitigation_info(uint64_t key_handle, ServerCtx *server);
void check_and_del_3des_key_usage_miti_info(const uint8_t *body, ServerCtx *server);
int check_pending_queue_ntx_or_del_key_op(uint64_t key_handle, ServerCtx *server);

#endif
