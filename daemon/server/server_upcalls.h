/* What the server side calls of the layers above it at run time: the
 * application intake (a retried request dispatched again, parked list-users
 * requests woken), the resource tracker (is an application's connection
 * still the one that asked) and the always-auth bookkeeping. The table is
 * filled by the layer that sits above all of them (route/upcalls.cpp), so
 * this folder includes none of their headers. Any thread; each entry keeps
 * the threading rules of the function it names. */
#ifndef AW_DAEMON_SERVER_UPCALLS_H
#define AW_DAEMON_SERVER_UPCALLS_H

#include <time.h>

#include <cstdint>

#include "zym2_msg.h"

struct Connection;
struct evbuffer;

struct ServerUpcalls {
    /* daemon_app_readcb (app_intake.h). */
    void (*dispatch_app_message)(Connection *conn, struct evbuffer *input, DaemonMsgHeader *hdr,
                                 uint8_t *message);
    /* pending_list_user_handling (app_intake.h). */
    bool (*list_users_wakeup)(Connection *conn, int flag);
    /* is_app_connection_open (rsrc_tables.h). */
    bool (*app_connection_open)(uint32_t sess_handle, Connection *conn,
                                const struct timespec *req_time);
    /* verify_opcode_for_sign_decrypt (always_auth.h). */
    bool (*is_sign_decrypt_request)(const DaemonMsgHeader *hdr, const uint8_t *message);
};

extern const ServerUpcalls server_upcalls;

#endif
