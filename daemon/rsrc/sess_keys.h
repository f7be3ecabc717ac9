/* Session keys: each application's key tree and the global tree
 * (global_session_key_lock), the daemon's own paced deletes of keys whose
 * session or application went, the answers to key deletes, and the loss of
 * a node. Lock order: sess_key_trees_to_del.lock, then a ServerCtx mutex,
 * then global_session_key_lock; an application slot's mutex and the global
 * lock are never nested. Runs on event threads and the periodic tick. */
#ifndef AW_RSRC_SESS_KEYS_H
#define AW_RSRC_SESS_KEYS_H

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "delete_lists.h"
#include "pending_reqs.h"
#include "zym2_msg.h"

struct Connection;
struct ServerCtx;

constexpr uint64_t SESS_KEY_BIT = 0x20000;

extern AvlNode *global_session_key_tree;
extern pthread_mutex_t global_session_key_lock;

/* Results of is_session_key (and is_app_session_key's 0, 1 and 5). */
enum SessKeyClass : int {
    SESS_KEY_NONE = 0,         /* not a known session key: a token key */
    SESS_KEY_OWN = 1,          /* this application's key */
    SESS_KEY_OTHER = 2,        /* another application's, or one the daemon deletes */
    SESS_KEY_OWN_DELETING = 4, /* this application's, its own delete in flight */
    SESS_KEY_LOOKUP_ERROR = 5,
};

int new_sesskey(uint32_t sess_handle, uint64_t key_handle, uint32_t nodeid);
int insert_sess_key_to_global_tree(uint64_t key_handle, uint32_t sess_handle, uint32_t nodeid);
int is_app_session_key(uint64_t key_handle, uint32_t sess_handle, uint32_t *nodeid,
                       uint32_t *app_index);
int is_session_key(uint64_t key_handle, uint32_t sess_handle, uint32_t *nodeid);
int is_session_key_op(const DaemonMsgHeader *hdr, uint64_t key_handle, uint32_t *nodeid);
int clear_sess_key(uint64_t key_handle, uint32_t sess_handle, int64_t app_id);
int delete_session_key_from_app_tree(uint32_t app_id, uint64_t key_handle);
/* conn -1 (as a pointer value): the daemon sent the delete; otherwise an
 * application's delete sent at `req_time`. */
void update_session_key_to_delete(uint64_t key_handle, Connection *conn,
                                  const struct timespec *req_time);
void del_key_from_global_tree(const uint64_t *handles, uint32_t count);
void cleanup_delete_key_resources(uint64_t key_handle);
int clear_session_rsrcs(uint32_t app_id, uint32_t sess_index);
void clear_global_sess_key_tree(int64_t nodeid);
void clear_sess_key_tree_del(int64_t nodeid);

/* An application's key tree detached under its slot, queued after (node -1);
 * a tree that cannot be queued is freed. */
int add_sess_key_tree_to_delete(AvlNode *tree, int64_t nodeid);
int add_keys_to_client_del_list(uint32_t nodeid, const uint64_t *handles, uint32_t count);

/* Sends the delete of `key` (SessKeyNode: handle and node): 0 sent, -1
 * failed, -2 the node cannot take it now, -3 an application's delete for
 * which no pending entry could be made (not sent), -4 an application's
 * delete not sent whose server was lost meanwhile (answered by the lost
 * server's walk), another value the send's error.
 * With an application header the request is recorded as pending for
 * `origin` and takes over `app_msg` on success (*req_time = its record
 * time); without one the cookie carries the key. `mgmt`: the node's
 * management connection, else this event thread's worker connection. */
int del_key_from_hsm(const SessKeyNode *key, Connection *origin, uint8_t *app_msg,
                     const DaemonMsgHeader *app_hdr, int mgmt, struct timespec *req_time);
void send_key_del_from_client(AvlNode *tree, int *budget);
/* The paced round of the periodic duty: at most 20 per 50 ms. */
void send_pending_key_deletes(void);

/* Every answer to a key delete ('V' 17). `info` is the pending entry's
 * (application deletes), NULL for the daemon's own. */
void handle_sess_key_del_response(const DaemonMsgHeader *hdr, ServerCtx *server,
                                  const PendingReqInfo *info);
/* 0 the key went back to its application; -1 it went (or tried to go) to
 * the delete list. `conn`/`sess_handle` name the requester (conn NULL:
 * the daemon's own); req_time NULL for the daemon's own. */
int insert_key_into_app_tree_or_del_list(Connection *conn, uint32_t sess_handle, uint64_t key,
                                         uint32_t nodeid, const struct timespec *req_time);

/* Everything kept for a node that is lost. 0, or -1 for a node of 32 or more. */
int delete_server_rsrcs(uint32_t nodeid);

#endif
