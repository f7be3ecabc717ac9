/* The resource tracker's record of applications and sessions: the two slot
 * tables (1024 each), the free-id rings, the registration view global_app,
 * and the queries the intake, routing and the answer paths ask. Lock order:
 * global_app_lock, then an application slot's mutex, then a session slot's
 * mutex, then an AppConnCtx lock; lgn_lock may come before global_app_lock
 * and the slot mutexes.
 * A slot mutex is never held while a ServerCtx mutex or a delete-list lock
 * is taken: work for those is collected under the slot and done after. */
#ifndef AW_RSRC_TABLES_H
#define AW_RSRC_TABLES_H

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "app_reply.h"
#include "avl_tree.h"
#include "zym2_msg.h"

struct Connection;

enum { RSRC_SLOTS = 1024 };

/* Session handle: bits 0-9 the session index, bits 14-23 the application
 * index, bit 24 set in the handle base given at registration. */
inline uint32_t sess_index_of(uint32_t handle) {
    return handle & 0x3FF;
}
inline uint32_t app_index_of(uint32_t handle) {
    return (handle >> 14) & 0x3FF;
}

/* One table entry: the record (NULL = free) and the mutex that guards the
 * pointer and every field of the record. */
struct RsrcSlot {
    void *rec;
    pthread_mutex_t mutex;
};

/* Free-id ring: ids are handed out while more than two remain, and an id
 * returned comes back only after every id returned before it. */
struct IdRing {
    uint16_t read_idx;
    uint16_t write_idx;
    uint16_t size;
    uint16_t *ids;
    pthread_mutex_t lock;
};

struct AppEntry {
    int32_t login_state;     /* 0 not logged in, 1 login in progress, 2 logged in */
    AvlNode *sess_tree;      /* SessionEntry, keyed by session index */
    AvlNode *key_tree;       /* SessKeyNode, keyed by handle | 0x20000 */
    AvlNode *conn_tree;      /* keyed by Connection address; word = its AppConnCtx */
    struct timespec created; /* monotonic */
    uint16_t counter;        /* ClientUniqueInfo id */
    int32_t sm_capable;
};

/* Node of its application's session tree and record of its session slot. */
struct SessionEntry {
    AvlNode node; /* key = session index */
    uint16_t app_index;
    AvlNode *ctx_tree; /* CtxNode */
    struct timespec created;
};

/* The intake's view of one application (global_app, under global_app_lock). */
struct AppSlot {
    int32_t state;        /* 0 none, 1 registered, 2 logged in */
    AppConnCtx *conn_ctx; /* the registering connection, NULL when none */
};

extern RsrcSlot app_list[RSRC_SLOTS];
extern RsrcSlot session_list[RSRC_SLOTS];
extern IdRing app_ids_list_details;
extern IdRing session_ids_list_details;
extern AppSlot global_app[RSRC_SLOTS];
extern pthread_mutex_t global_app_lock;
extern uint32_t sessTypeArr[RSRC_SLOTS]; /* flags of each session's open request */
extern uint32_t slotIDArr[RSRC_SLOTS];

/* Tables and rings. init_rsrc fills both rings and resets the counter;
 * 0, or -1 when a mutex cannot be initialised. */
int init_rsrc(void);
int create_app(uint32_t *app_id);
int create_session(uint32_t *sess_id);
/* Gives an id back to its ring (0, or -1 after the ring's line). */
int release_app_id(uint32_t app_id);
int release_session_id(uint32_t sess_id);
/* Ids in a ring now (free ones); with the live ones they make 1024. */
uint32_t id_ring_count(IdRing *ring);
RsrcSlot *get_app_list_entry(uint32_t app_id);
RsrcSlot *get_session_list_entry(uint16_t sess_id);

/* Applications. */
int app_init(uint32_t app_id, Connection *conn, DaemonMsgHeader *reply);
bool is_app_id_active(uint32_t app_id);
bool is_valid_app_thread(uint32_t app_id, const DaemonMsgHeader *hdr);
int insert_connid_to_app_conn_tree(uint32_t app_id, Connection *conn);
int remove_connid_from_app_conn_tree(uint32_t app_id, Connection *conn);
void finalize_app_connids(uint32_t app_id);
bool does_app_contains_multiple_sessions(uint32_t app_id);
int session_get_set_login_progress(uint32_t app_id, int query);
int session_mark_privilege_app_sessions(uint32_t app_id);
int session_unmark_privilege_app_sessions(uint32_t app_id);
int update_app_sm_supported_flag(uint16_t app_id, int32_t value);
bool is_app_sm_supported(uint16_t app_id);

/* Sessions. */
int open_session(uint32_t app_id, uint32_t sess_id);
bool is_sess_valid(uint32_t sess_handle);
bool is_valid_app_session(uint32_t app_id, uint32_t sess_handle);
/* app_id -1: the application is found through the session's slot. */
bool is_sess_privileged(uint32_t sess_handle, int64_t app_id);
uint32_t validate_app_session(uint32_t sess_handle, const struct timespec *req_time);
/* The caller holds `slot`'s mutex. */
uint32_t validate_app_session_nolock(RsrcSlot *slot, uint32_t sess_id, uint32_t app_id,
                                     const struct timespec *req_time);
RsrcSlot *get_app_entry(uint32_t sess_handle, uint32_t *app_id);

/* True while the connection that issued a request at `req_time` (monotonic)
 * is the same open connection: within 894 s its open flag decides (the
 * record cannot have been freed yet); older requests are checked against
 * the application's connection tree and the connection's connect time. */
bool is_app_connection_open(uint32_t sess_handle, Connection *conn,
                            const struct timespec *req_time);

#endif
