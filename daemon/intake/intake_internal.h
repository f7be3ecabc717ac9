/* What the parts of the application intake share: one message being
 * dispatched, and the ways it leaves the connection's input (removed whole
 * into a block, or drained) and is answered. Event thread of the
 * connection only. */
#ifndef AW_CORE_INTAKE_INTERNAL_H
#define AW_CORE_INTAKE_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "zym2_msg.h"

struct Connection;
struct evbuffer;
struct ServerPendingReq;

constexpr size_t kHdr = sizeof(DaemonMsgHeader);
/* Status of a request whose header and body do not agree. */
constexpr uint32_t kMalformed = 0x4000004c;

struct IntakeMsg {
    Connection *conn;
    struct evbuffer *input;  /* NULL for a retried request */
    DaemonMsgHeader *hdr;    /* the private copy */
    uint8_t *message;        /* NULL until removed */
    ServerPendingReq *retry; /* the retry entry of a retried request */
    bool handed_on;          /* message and retry entry belong to someone else */
};

/* Takes the whole message off the input (56 + in_len bytes). False when
 * it could not be taken: then it was drained and answered 0x4000004a. */
bool intake_remove(IntakeMsg &m);
/* Drains the whole message from the input (not yet removed). */
void intake_drain(IntakeMsg &m);
/* Header-only error after the message left the input (removed or drained
 * here when it has not). */
void intake_refuse(IntakeMsg &m, uint32_t status);
/* Releases what was not handed on: the removed message and the retry entry. */
void intake_release(IntakeMsg &m);

/* A copy of a login request holds the clear password: it is wiped before
 * it is freed. */
bool intake_is_login(const DaemonMsgHeader *hdr);
void intake_free_login_copy(uint8_t *msg, size_t len);
/* Tests: what frees a wiped login copy (free when NULL). */
void intake_set_login_copy_free(void (*fn)(void *msg, size_t len));

/* A local answer by the resource tracker (registration, sessions, a login
 * or logout that leaves the cluster login as it is). */
void intake_local_answer(IntakeMsg &m);

/* The daemon's own services ('U'): operation 11, 10, 16, 8 and others. */
void intake_daemon_services(IntakeMsg &m);
void intake_cluster_error_info(IntakeMsg &m);
void intake_version_exchange(IntakeMsg &m);
void intake_earlier_version(IntakeMsg &m);
void intake_unknown_service(IntakeMsg &m);

/* Cluster login ('V' 13) and logout ('V' 14). */
void intake_login(IntakeMsg &m);
void intake_logout(IntakeMsg &m);

/* List-users requests while no preferred server exists. State of the
 * connection's parked entry: none, parked, or found expired by the tick
 * (the entry is then taken out and its header copied). */
enum ParkState { PARK_NONE, PARK_PARKED, PARK_EXPIRED };
ParkState take_parked_if_due(Connection *conn, bool server_ready, DaemonMsgHeader *parked);
/* True when the message was parked (or refused); false when a server
 * became ready meanwhile: the caller dispatches it now. */
bool intake_park_list_users(IntakeMsg &m);
/* Drops the connection's parked entry, if any (the connection closes). */
void forget_parked_list_users(Connection *conn);

#endif
