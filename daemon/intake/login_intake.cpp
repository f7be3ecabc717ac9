// Cluster login and logout requests of applications: the first login while
// nobody is logged in starts the cluster login, later ones wait on the
// pending-login list (same credentials only) until it ends; a logout by the
// last logged-in application starts the cluster logout. login_pending_lock
// is taken before lgn_lock; lgn_lock is released before any call out.
#include <event2/buffer.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "app_intake.h"
#include "app_rsrc.h"
#include "byte_order.h"
#include "clock.h"
#include "connection.h"
#include "daemon_globals.h"
#include "ha_hooks.h"
#include "intake_internal.h"
#include "log.h"
#include "login_info.h"
#include "net_settings.h"
#include "rsrc_tables.h"
#include "server_ctx.h"

// Decides for each login and logout whether it is refused, answered locally, queued or handed to
// the HA state machine. intake_login and intake_logout copy the cluster login state under
// lgn_lock, take the request out of the intake and act on that copy. The login that starts the
// cluster login gets an entry on the pending list too, so a non-empty list tells later ones to
// queue. Entries leave when the result is sent, on timeout, or when their connection goes. The
// list functions ending in _no_lock expect login_pending_lock to be held already.
pthread_mutex_t login_pending_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr uint32_t kBusy = 0x40000053;

// One waiting login. It keeps its own copy of the header, so the reply can be built after the
// request has been released.
struct LoginPendingEntry {
    LoginPendingEntry *prev, *next;
    Connection *conn;
    DaemonMsgHeader header;
    // Monotonic time, so a change of the wall clock neither shortens nor prolongs the wait.
    struct timespec queued_at;
    uint32_t app_index;
};

LoginPendingEntry *login_pending_head = nullptr;

// Takes the place of free() for login copies when set; it gets the buffer after the wipe.
void (*g_login_copy_free)(void *, size_t) = nullptr;

// Takes e out of the list without freeing it. An entry without prev is the head, so
// login_pending_head moves on instead.
void unlink_entry(LoginPendingEntry *e) {
    if (e->prev)
        e->prev->next = e->next;
    else
        login_pending_head = e->next;
    if (e->next) e->next->prev = e->prev;
}

/* The busy answer: the request itself with 0x40000053, in its header and,
 * when the body has room, in its first body word. */
void busy_answer(IntakeMsg &m) {
    DaemonMsgHeader h = *m.hdr;
    h.status = kBusy;
    if (h.in_len >= 16) {
        uint8_t body[16];
        // The last 12 bytes echo the request; only the first word is replaced, by 40 00 00 53.
        memcpy(body, m.message + kHdr, sizeof body);
        put_be32(body, kBusy);
        send_app_reply(m.conn, &h, body, sizeof body);
    } else {
        send_app_reply(m.conn, &h, nullptr, 0);
    }
}

bool session_privileged(const DaemonMsgHeader *h) {
    return is_sess_privileged(h->sess_handle, -1);
}

}  // namespace

bool intake_is_login(const DaemonMsgHeader *hdr) {
    return hdr->msg_type == 'V' && hdr->opcode == 13;
}

void intake_free_login_copy(uint8_t *msg, size_t len) {
    if (!msg) return;
    // A plain memset just before free may be optimised away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(msg, len);
    if (g_login_copy_free)
        g_login_copy_free(msg, len);
    else
        free(msg);
}

// Frees a copied request, header and body, and picks the wiping path by its type. The wipe length
// comes from the header inside the copy, so the buffer must really hold kHdr + in_len bytes.
void free_request_copy(uint8_t *msg) {
    if (!msg) return;
    DaemonMsgHeader h;
    memcpy(&h, msg, sizeof h);
    // A login and a user authorization carry the user's clear password.
    if (h.msg_type == 'V' && (h.opcode == 13 || h.opcode == 266))
        intake_free_login_copy(msg, kHdr + h.in_len);
    else
        free(msg);
}

void intake_set_login_copy_free(void (*fn)(void *msg, size_t len)) {
    g_login_copy_free = fn;
}

// Appends at the tail, so the list stays in order of arrival. Returns false with the list
// unchanged when memory or the clock fails. Entries of the same connection are not looked for, so
// a connection can appear more than once.
bool add_app_to_pending_login_list_no_lock(Connection *conn, const DaemonMsgHeader *hdr) {
    auto *e = static_cast<LoginPendingEntry *>(calloc(1, sizeof(LoginPendingEntry)));
    if (!e) return false;
    if (aw_clock_monotonic(&e->queued_at) != 0) {
        LOG_ERR("Failed to get time");
        free(e);
        return false;
    }
    e->conn = conn;
    e->header = *hdr;
    // Bits 14 to 23 of the session handle, 0 to 1023: handle 0xC001 gives application 3.
    e->app_index = (hdr->sess_handle >> 14) & 0x3FF;
    // tail is the link to fill: the head pointer of an empty list, otherwise the last entry's
    // next.
    LoginPendingEntry **tail = &login_pending_head;
    LoginPendingEntry *prev = nullptr;
    while (*tail) {
        prev = *tail;
        tail = &(*tail)->next;
    }
    e->prev = prev;
    *tail = e;
    return true;
}

// Drops only the oldest entry of conn; intake_forget_connection drops them all.
void remove_connid_from_login_pending_list_no_lock(Connection *conn) {
    for (LoginPendingEntry *e = login_pending_head; e; e = e->next) {
        if (e->conn != conn) continue;
        unlink_entry(e);
        free(e);
        return;
    }
}

size_t pending_login_count(void) {
    size_t n = 0;
    pthread_mutex_lock(&login_pending_lock);
    for (LoginPendingEntry *e = login_pending_head; e; e = e->next) ++n;
    pthread_mutex_unlock(&login_pending_lock);
    return n;
}

// Runs a login or logout through the HA state machine. If message is set, input is not touched; if
// it is null, the request is read from input into a copy that is freed here. Returns -1 for an
// empty or invalid body, failed memory or an unexpected handler result.
int handle_app_login_logout_request(Connection *, evbuffer *input, DaemonMsgHeader *hdr,
                                    uint8_t *message) {
    uint8_t *msg = message;
    if (!msg) {
        msg = recvevBuffer(input, kHdr + hdr->in_len);
        if (!msg) {
            evbuffer_drain(input, kHdr + hdr->in_len);
            LOG_ERR("Failed to allocate memory");
            return -1;
        }
    }
    int result = -1;
    uint8_t *body = msg + kHdr;
    uint32_t size = hdr->in_len;
    uint32_t offset = 0;
    if (hdr->in_len == 0) {
        LOG_ERR("invalid msglen ");
    } else if (validate_request_from_app(body, size, 0) >= 0) {
        HaEvent ev{};
        ev.header = *hdr;
        uint8_t *payload = get_message_from_packet(body, &size, hdr, &offset);
        if (payload) {
            ev.msg = payload;
            ev.msg_size = size;
            int rc = wexa_op_context_sm_handler(hdr, &ev, HA_MODE_REQUEST);
            // The handler may put another buffer into ev.msg; that one is freed here, so it must
            // come from malloc.
            if (ev.msg != payload) free(ev.msg);
            if (rc == 0) {
                LOG_DBG("opcode %x is handled in HA operations", hdr->opcode);
                result = 0;
            } else if (rc == -1) {
                LOG_ERR("Failed to handle HA operation ");
                // Still counts as taken: intake_login sees 0, sends no refusal and leaves the
                // pending entry in place.
                result = 0;
            } else {
                LOG_ERR("Invalid return value from sm handler");
            }
        }
    }
    // Only the copy made here is freed; a message passed in stays with the caller.
    if (msg != message) {
        if (intake_is_login(hdr))
            intake_free_login_copy(msg, kHdr + hdr->in_len);
        else
            free(msg);
    }
    return result;
}

// Checks a login that has to wait and queues it if its credentials match the stored ones. If none
// are stored, its own become those that later logins are compared with. Returns 0 once queued,
// otherwise the status the caller sends to the application.
uint32_t validate_and_add_login_to_pending_list(Connection *conn, const uint8_t *message,
                                                const DaemonMsgHeader *hdr, uint32_t length) {
    const uint8_t *body = message + kHdr;
    const int need = validate_request_from_app(body, length, 64);
    if (need < 0) {
        LOG_ERR("Invalid input buffer for QP_LOGIN");
        return kMalformed;
    }
    const uint8_t *cmd = request_input_data(body);
    const uint32_t pw_len = get_be32(cmd + 60);
    // The sum is done in 64 bits so that it cannot wrap. An 8-byte password needs need + 9 bytes
    // of body, and cmd[72] must be its closing zero.
    if (pw_len > 32 || static_cast<uint64_t>(need) + pw_len + 1 > length || cmd[64 + pw_len] != 0) {
        LOG_ERR("Invalid input buffer");
        return kMalformed;
    }
    const uint32_t index = (hdr->sess_handle >> 14) & 0x3FF;
    if (!is_app_id_active(index)) {
        LOG_ERR("Invalid APP id 0x%x for QP_LOGIN", index);
        return 129;
    }
    if (get_be32(cmd + 20) != 1) {
        LOG_ERR("Unsupported user type");
        return 219;
    }
    if (session_get_set_login_progress(index, 1) != 0) return kBusy;
    // One byte more than the 32 copied, so a name that fills its field is still terminated.
    char name[33] = {0};
    char password[34] = {0};
    memcpy(name, cmd + 28, 32);
    memcpy(password, cmd + 64, pw_len);
    uint32_t flags;
    memcpy(&flags, cmd + 8, 4);

    pthread_mutex_lock(&login_pending_lock);
    // The entry goes in before the credentials are compared. login_pending_lock stays held until
    // that is decided, so no other thread sees an entry that is taken back.
    if (!add_app_to_pending_login_list_no_lock(conn, hdr)) {
        pthread_mutex_unlock(&login_pending_lock);
        OPENSSL_cleanse(password, sizeof password);
        LOG_ERR("Failed to add login to pending list");
        return kMalformed;
    }
    pthread_mutex_lock(&lgn_lock);
    if (glgn_info.user_name[0] != '\0') {
        // Every comparison runs to its end, whatever differs.
        const bool same_name = zt4k_const_time_strncmp(name, glgn_info.user_name, 32);
        const bool same_pw = zt4k_const_time_strncmp(password, glgn_info.password, 33);
        const bool same_flags = flags == glgn_info.login_flags;
        if (!(same_name & same_pw & same_flags)) {
            pthread_mutex_unlock(&lgn_lock);
            LOG_ERR("Login of different user in progress");
            remove_connid_from_login_pending_list_no_lock(conn);
            pthread_mutex_unlock(&login_pending_lock);
            OPENSSL_cleanse(password, sizeof password);
            return kBusy;
        }
    }
    set_user_details_no_lock(name, password, pw_len, 1 /* "CU" */, flags);
    glgn_info.creds_stored = 1;
    pthread_mutex_unlock(&lgn_lock);
    pthread_mutex_unlock(&login_pending_lock);
    OPENSSL_cleanse(password, sizeof password);
    session_get_set_login_progress(index, 0);
    return 0;
}

// Routes one login by the first case that fits: a running operation makes it busy, an existing
// cluster login is joined locally, a reconnect or an earlier pending login makes it wait, and
// otherwise it starts the cluster login.
void intake_login(IntakeMsg &m) {
    DaemonMsgHeader *h = m.hdr;
    pthread_mutex_lock(&lgn_lock);
    const int32_t progress = glgn_info.progress;
    const int32_t logged_in = glgn_info.app_count;
    pthread_mutex_unlock(&lgn_lock);
    if (!intake_remove(m)) return;
    if (progress != LGN_IDLE) {
        LOG_INF("Login/logout operation already in progress:%d, opcode:0x%x", progress, h->opcode);
        busy_answer(m);
        intake_release(m);
        return;
    }
    pthread_mutex_lock(&preferred_srv_lock);
    const bool have_preferred = preferred_srv != nullptr;
    pthread_mutex_unlock(&preferred_srv_lock);
    if (logged_in != 0) {
        if (!have_preferred) {
            LOG_ERR("No preferred server found");
            intake_refuse(m, 0x40000040);
            return;
        }
        intake_local_answer(m);  // joins the cluster login that runs
        return;
    }
    pthread_mutex_lock(&g_logout_reconn.lock);
    const bool reconnecting = g_logout_reconn.active != 0;
    pthread_mutex_unlock(&g_logout_reconn.lock);
    // During a reconnect a login waits even without a preferred server, which only the next branch
    // demands.
    bool queue = reconnecting;
    if (reconnecting) {
        LOG_INF("Adding login request to pending list");
    } else if (!have_preferred) {
        LOG_ERR("No preferred server found");
        intake_refuse(m, 0x40000040);
        return;
    } else {
        // The test for an empty list and the insert share one hold of the lock, so of two logins
        // arriving together only one starts the cluster login.
        pthread_mutex_lock(&login_pending_lock);
        const bool first = login_pending_head == nullptr;
        bool added = false;
        if (first) added = add_app_to_pending_login_list_no_lock(m.conn, h);
        pthread_mutex_unlock(&login_pending_lock);
        if (first) {
            if (!added) {
                intake_refuse(m, kMalformed);
                return;
            }
            // Set before the call, because the header is copied into the HA event there.
            h->inconn = reinterpret_cast<uintptr_t>(m.conn);
            LOG_INF("Handling app login request");
            if (handle_app_login_logout_request(m.conn, nullptr, h, m.message) != 0) {
                LOG_ERR("Failed to handle app login request");
                // Otherwise the list would stay non-empty and later logins would queue behind a
                // cluster login that never started.
                pthread_mutex_lock(&login_pending_lock);
                remove_connid_from_login_pending_list_no_lock(m.conn);
                pthread_mutex_unlock(&login_pending_lock);
                intake_refuse(m, kMalformed);
                return;
            }
            intake_release(m);
            return;
        }
        LOG_INF("Adding login request to pending list as login is already pending");
        queue = true;
    }
    if (queue) {
        // On success nothing is sent yet; the answer comes when the list is served or the entry
        // times out.
        uint32_t rc = validate_and_add_login_to_pending_list(m.conn, m.message, h, h->in_len);
        if (rc != 0) {
            LOG_ERR("Failed to add login to pending list. Error:%d", static_cast<int>(rc));
            sendErrorToApp(m.conn, h, rc);
        }
        intake_release(m);
    }
}

// The cluster logout needs a privileged session and exactly one logged-in application. With 2
// logged in, or from another session, the answer is local; with 0, a privileged session gets
// 0x40000050.
void intake_logout(IntakeMsg &m) {
    DaemonMsgHeader *h = m.hdr;
    pthread_mutex_lock(&lgn_lock);
    const int32_t progress = glgn_info.progress;
    const int32_t logged_in = glgn_info.app_count;
    const bool mine = session_privileged(h);
    pthread_mutex_unlock(&lgn_lock);
    if (!intake_remove(m)) return;
    if (progress != LGN_IDLE) {
        LOG_INF("Login/logout operation already in progress:%d, opcode:0x%x", progress, h->opcode);
        busy_answer(m);
        intake_release(m);
        return;
    }
    if (logged_in > 1 || !mine) {
        intake_local_answer(m);  // the cluster login stays
        return;
    }
    if (logged_in == 1) {
        h->inconn = reinterpret_cast<uintptr_t>(m.conn);
        if (handle_app_login_logout_request(m.conn, nullptr, h, m.message) == 0) {
            // Resources go only after the state machine has taken the logout; on failure they are
            // left alone and the answer is 173.
            clear_app_rsrcs((h->sess_handle >> 14) & 0x3FF, 0);
            intake_release(m);
        } else {
            intake_refuse(m, 173);
        }
        return;
    }
    intake_refuse(m, 0x40000050);
}

// Gives all waiting logins the same status. The list is detached in one step, so replies go out
// without the lock and logins arriving meanwhile start a new list.
void send_resps_to_pending_login_reqs(uint32_t status) {
    pthread_mutex_lock(&login_pending_lock);
    LoginPendingEntry *list = login_pending_head;
    login_pending_head = nullptr;
    pthread_mutex_unlock(&login_pending_lock);
    while (LoginPendingEntry *e = list) {
        list = e->next;
        // intake_forget_connection cannot find a detached entry, so the connection may have closed
        // by now and is checked first.
        if (is_app_connection_open(e->header.sess_handle, e->conn, &e->queued_at))
            sendErrorToApp(e->conn, &e->header, status);
        free(e);
    }
}

// Expires old entries while no cluster login runs and nobody is logged in. They are unlinked under
// the lock but answered after its release. When the last one goes, the stored credentials are
// reset, so that a different user can log in next.
void send_pending_timedout_login_resps(void) {
    const char *fn = "send_pending_timedout_login_resps";
    timespec now{};
    std::vector<LoginPendingEntry *> expired;
    bool emptied = false;
    pthread_mutex_lock(&login_pending_lock);
    if (login_pending_head) {
        pthread_mutex_lock(&lgn_lock);
        const bool idle = glgn_info.progress != LGN_LOGIN_RUNNING && glgn_info.app_count == 0;
        pthread_mutex_unlock(&lgn_lock);
        if (idle && aw_clock_monotonic(&now) != 0) {
            LOG_ERR_AS(fn, "Failed to get time");
        } else if (idle) {
            for (LoginPendingEntry *e = login_pending_head, *next; e; e = next) {
                next = e->next;
                // An entry at 59 whole seconds stays; at 60 it goes.
                if (elapsed_whole_seconds(e->queued_at, now) > 59) {
                    unlink_entry(e);
                    expired.push_back(e);
                }
            }
            emptied = login_pending_head == nullptr;
        }
    }
    if (emptied) {
        pthread_mutex_lock(&lgn_lock);
        // lgn_lock was released in between, so the state is read again, and progress must now be
        // LGN_IDLE. login_pending_lock is still held, so no login being queued can store
        // credentials just before this reset.
        if (glgn_info.progress == LGN_IDLE && glgn_info.app_count == 0) {
            LOG_INF_AS(fn, "Login to last app timed out. Resetting Client login state");
            glgn_info.creds_stored = 0;
            reset_user_details_no_lock();
        }
        pthread_mutex_unlock(&lgn_lock);
    }
    pthread_mutex_unlock(&login_pending_lock);
    for (LoginPendingEntry *e : expired) {
        LOG_ERR_AS(fn, "Login to app %lu timed out", static_cast<unsigned long>(e->app_index));
        if (is_app_connection_open(e->header.sess_handle, e->conn, &e->queued_at)) {
            sendErrorToApp(e->conn, &e->header, 0x40000040);
            session_unmark_privilege_app_sessions(e->app_index);
        }
        free(e);
    }
}

// The head is the oldest entry because new ones go to the tail. out is left alone when the list is
// empty.
bool first_pending_login_time_no_lock(struct timespec *out) {
    if (!login_pending_head) return false;
    *out = login_pending_head->queued_at;
    return true;
}

bool pending_logins_empty_no_lock(void) {
    return login_pending_head == nullptr;
}

// Empties the list, oldest first. visit runs with login_pending_lock held, so it must not call
// functions that take this lock, nor keep the reference to view, which ends with each round.
void take_pending_logins_no_lock(void (*visit)(const PendingLogin &entry, void *arg), void *arg) {
    while (LoginPendingEntry *e = login_pending_head) {
        unlink_entry(e);
        const PendingLogin view{e->conn, e->header, e->queued_at, e->app_index};
        visit(view, arg);
        free(e);
    }
}

void intake_forget_connection(Connection *conn) {
    pthread_mutex_lock(&login_pending_lock);
    for (LoginPendingEntry *e = login_pending_head, *next; e; e = next) {
        // Read before e is freed; the walk goes on to the end because a connection may have
        // several entries.
        next = e->next;
        if (e->conn != conn) continue;
        unlink_entry(e);
        free(e);
    }
    pthread_mutex_unlock(&login_pending_lock);
    forget_parked_list_users(conn);
}
