/* The application intake: the validation of each message against its
 * application, session and login, and the dispatch that answers it, queues
 * or starts a cluster login, parks a list-users request or forwards it to
 * a server. Every message leaves the input whole (56 + in_len bytes) and
 * gets exactly one answer, except a parked list-users request while it is
 * parked. Each function runs on the event thread of its connection. */
#ifndef AW_DAEMON_APP_INTAKE_H
#define AW_DAEMON_APP_INTAKE_H

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "app_conn.h"
#include "app_reply.h"
#include "zym2_msg.h"

struct Connection;
struct evbuffer;

/* 0 when the message may be dispatched (the copy's daemon flag 0x10,
 * cli_unique_id, cli_unique_value and op_ctx are cleared); -1 when it was
 * drained and answered. */
int validate_app(Connection *conn, struct evbuffer *input, DaemonMsgHeader *hdr);

/* Dispatches one whole message. `input` is NULL and `message` the copy for
 * a retried request, whose retry entry hdr->cli_unique_value names (both
 * are then this call's to send on or free). */
void daemon_app_readcb(Connection *conn, struct evbuffer *input, DaemonMsgHeader *hdr,
                       uint8_t *message);

/* Parked list-users requests. With a connection: true when it has one
 * parked. Without: flag 0 (a server became ready) resumes every parked
 * request whose connection is still open (a read is triggered on it and
 * the message, still in its input, is dispatched again); flag 1 (the tick)
 * marks those parked 60 s or more as expired and triggers a read, so that
 * the drain and the 0x40000040 answer run on the connection's own thread.
 * Entries of connections that are gone are dropped. */
bool pending_list_user_handling(Connection *conn, int flag);

/* The cluster login or logout of the message: taken off the input (or the
 * retry's copy) and handed to the cluster-wide operations. 0 when they
 * took it or answered it; -1 otherwise (nothing answered). */
int handle_app_login_logout_request(Connection *conn, struct evbuffer *input,
                                    DaemonMsgHeader *hdr, uint8_t *message);

/* A login that waits for the running cluster login: checked (request
 * shape, application, user type 1, same credentials as stored) and queued.
 * 0 or the status to answer with. */
uint32_t validate_and_add_login_to_pending_list(Connection *conn, const uint8_t *message,
                                                const DaemonMsgHeader *hdr, uint32_t length);
/* login_pending_lock held. */
bool add_app_to_pending_login_list_no_lock(Connection *conn, const DaemonMsgHeader *hdr);
void remove_connid_from_login_pending_list_no_lock(Connection *conn);
/* Answers every queued login with `status` (the cluster login ended). */
void send_resps_to_pending_login_reqs(uint32_t status);
/* The tick's duty: logins queued more than 59 s while no cluster login
 * runs and nobody is logged in are answered 0x40000040. */
void send_pending_timedout_login_resps(void);
/* The pending-login list as the cluster login answers it. */
extern pthread_mutex_t login_pending_lock;
struct PendingLogin {
    Connection *conn;
    DaemonMsgHeader header;
    struct timespec queued_at; /* monotonic */
    uint32_t app_index;
};
/* login_pending_lock held: the oldest entry's queue time (false when the
 * list is empty); emptiness; every entry, oldest first, handed to `visit`
 * and then unlinked and freed. */
bool first_pending_login_time_no_lock(struct timespec *out);
bool pending_logins_empty_no_lock(void);
void take_pending_logins_no_lock(void (*visit)(const PendingLogin &entry, void *arg), void *arg);
/* A closing application connection leaves the pending-login and
 * list-users lists. */
void intake_forget_connection(Connection *conn);
/* Number of queued logins and parked list-users requests (tests). */
size_t pending_login_count(void);
size_t parked_list_users_count(void);

/* Frees a request copy that starts with its header; a copy that holds a
 * clear password (a login, a user authorization) is wiped first. */
void free_request_copy(uint8_t *msg);

#endif
