// The daemon's local answers (add_app_resp, see app_rsrc.h): registration
// and its end, open, close, close-all and information of sessions, and the
// login and logout of one application while the cluster login stays. One
// row per opcode; every payload status is big-endian. Event threads.
#include <cstdlib>
#include <cstring>

#include "app_rsrc.h"
#include "byte_order.h"
#include "connection.h"
#include "log.h"
#include "login_info.h"
#include "mxn_tokens.h"
#include "rsrc_status.h"
#include "rsrc_tables.h"
#include "sess_keys.h"

namespace {

// The payload starts right behind the header, so this one size serves for building replies,
// finding their payload and splitting the incoming message.
constexpr size_t kHdr = sizeof(DaemonMsgHeader);
// Set in every application handle built by app_initialize, so the handle of application id 0 is
// not zero.
constexpr uint32_t kHandleBaseBit = 0x01000000;

// One request as the answer functions see it. The pointers are borrowed from the connection and
// from the caller's message buffer, so nothing here is freed by an answer.
struct LocalRequest {
    Connection *conn;
    // May be null: registration refuses such a request, while the other answers skip their updates
    // of the connection's record.
    AppConnCtx *ctx;
    DaemonMsgHeader *hdr; /* the request's own header (status may be set) */
    const uint8_t *body;
    uint32_t body_len;
};

/* A reply: the request's header with out_len = `payload`, then the payload. */
uint8_t *new_reply(const LocalRequest &r, uint32_t payload, const char *failure,
                   uint32_t *out_len) {
    // Zeroed memory matters here: the answers write only some payload fields, and the bytes
    // between the status and offset 16 go out as zeros.
    auto *reply = static_cast<uint8_t *>(calloc(1, kHdr + payload));
    if (!reply) {
        LOG_ERR("%s", failure);
        // The status goes into the request's own header because a null return makes the caller
        // send that header back alone.
        r.hdr->status = ZYM2_ERR_NO_MEMORY;
        return nullptr;
    }
    DaemonMsgHeader h = *r.hdr;
    h.out_len = static_cast<uint16_t>(payload);
    h.out_len2 = 0;
    memcpy(reply, &h, kHdr);
    *out_len = payload;
    return reply;
}

uint8_t *payload_of(uint8_t *reply) {
    return reply + kHdr;
}

void set_reply_status(uint8_t *reply, uint32_t status) {
    put_be32(payload_of(reply), status);
}

// Records the login state on the connection: 1 registered, 2 logged in, 0 after de-registration.
// This is separate from the state in global_app, which is what decides whether an application is
// counted in.
void set_conn_state(AppConnCtx *ctx, int32_t state) {
    if (!ctx) return;
    pthread_rwlock_wrlock(&ctx->lock);
    ctx->state = state;
    pthread_rwlock_unlock(&ctx->lock);
}

/* Moves the application's slot from `from` to `to`; false (slot left as
 * it is) when it no longer says `from`: a racing close of the registering
 * connection took the application, and with it the count, first. */
bool move_global_state(uint32_t app_id, int32_t from, int32_t to) {
    pthread_mutex_lock(&global_app_lock);
    const bool moved = global_app[app_id].state == from;
    if (moved) global_app[app_id].state = to;
    pthread_mutex_unlock(&global_app_lock);
    return moved;
}

/* False, with the reply's status and the line, for an unknown application. */
bool active_app(uint8_t *reply, uint32_t app, uint32_t status, const char *what) {
    if (is_app_id_active(app)) return true;
    set_reply_status(reply, status);
    LOG_ERR("Invalid APP id %x for %s", app, what);
    return false;
}

// Call with lgn_lock held; it is released here, so the caller must return without unlocking again.
// The progress is copied first because it may change once the lock is gone.
void busy_answer_nolock(uint8_t *reply, uint16_t opcode) {
    int progress = glgn_info.progress;
    pthread_mutex_unlock(&lgn_lock);
    set_reply_status(reply, RSRC_ERR_LOGIN_BUSY);
    LOG_INF("Login/logout operation already in progress:%d, opcode:0x%x", progress, opcode);
}

/* A logged-in application leaves the cluster login (close of its only
 * session, close of all): returns the send flag of its clean-up. Only the
 * one who moves the slot from 2 to 1 counts the application out: a racing
 * close of its registering connection may have taken it already. */
int leave_cluster_login(uint32_t app_id, uint32_t sess_handle, AppConnCtx *ctx) {
    session_unmark_privilege_app_sessions(app_id);
    const bool was_logged_in = move_global_state(app_id, 2, 1);
    set_conn_state(ctx, 1);
    // Whoever moved the slot off 2 has also taken the application out of the count. Going on would
    // count it out twice and could start a logout under applications that are still logged in.
    if (!was_logged_in) {
        LOG_DBG("App %x already left the login, sess %x", app_id, sess_handle);
        return 1;
    }
    pthread_mutex_lock(&lgn_lock);
    LOG_DBG("Lgn app count %d sess %x", glgn_info.app_count, sess_handle);
    // The last application does not lower the count here. It asks for the cluster logout instead,
    // and the returned 0 tells the caller to forget keys and contexts locally rather than queue
    // them for deletion.
    if (glgn_info.app_count == 1) {
        last_logged_in_app_leaves_nolock();
        pthread_mutex_unlock(&lgn_lock);
        return 0;
    }
    if (glgn_info.app_count > 0) glgn_info.app_count--;
    pthread_mutex_unlock(&lgn_lock);
    return 1;
}

// Gets an id from create_app, fills in the reply, lets app_init set the application up, and only
// then binds the connection and publishes the slot. A failure before the binding leaves the
// connection without an application id.
uint8_t *app_initialize(const LocalRequest &r, uint32_t *out_len) {
    int need = validate_request_from_app(r.body, r.body_len, 32);
    if (need < 0 || !r.ctx) {
        LOG_ERR("Invalid input buffer for QP_APP_INITIALIZE");
        r.hdr->status = ZYM2_ERR_CRITICAL;
        return nullptr;
    }
    uint8_t *reply = new_reply(r, 152, "Failed to alloc app init response", out_len);
    if (!reply) return nullptr;
    uint8_t *p = payload_of(reply);
    uint32_t id = 0;
    if (create_app(&id) != 0) {
        LOG_ERR("create_app failed");
        set_reply_status(reply, RSRC_HSM_NO_APP_ID);
        return reply;
    }
    LOG_INF("APP INITIALIZE - New application id: %u", id);
    // The id sits above the low 14 bits, which stay zero for a session index to be ORed in later.
    // Id 3 gives 3 << 14 = 0xC000, so the handle is 0x0100C000.
    put_be32(p + 16, (id << 14) | kHandleBaseBit);
    memcpy(p + 20, request_input_data(r.body) + 10, 2);
    set_reply_status(reply, 0);
    auto *rh = reinterpret_cast<DaemonMsgHeader *>(reply);
    // app_init works on a local copy of the header, so the copy has to be written back on both
    // paths or its changes would not reach the reply.
    DaemonMsgHeader h;
    memcpy(&h, rh, kHdr);
    if (app_init(id, r.conn, &h) != 0) {
        LOG_ERR("app_init failed");
        h.status = ZYM2_ERR_CRITICAL;
        memcpy(rh, &h, kHdr);
        return reply;
    }
    memcpy(rh, &h, kHdr);
    // Bound only now: a connection must never name an id it does not hold.
    pthread_rwlock_wrlock(&r.ctx->lock);
    r.ctx->app_id = static_cast<int32_t>(id);
    r.ctx->state = 1;
    r.ctx->registering = 1;
    pthread_rwlock_unlock(&r.ctx->lock);
    pthread_mutex_lock(&global_app_lock);
    // Naming this connection in the slot is what lets its close finalise the application: the
    // close path compares conn_ctx with its own record before it takes the slot.
    global_app[id] = AppSlot{1, r.ctx};
    pthread_mutex_unlock(&global_app_lock);
    return reply;
}

// Ends a registration from whichever connection asks for it. The slot is emptied under
// global_app_lock first, and the state read there decides whether the application must also be
// counted out of the cluster login.
uint8_t *app_finalize(const LocalRequest &r, uint32_t *out_len) {
    uint8_t *reply = new_reply(r, 16, "Failed to alloc app finalize response msg", out_len);
    if (!reply) return nullptr;
    const uint32_t app = app_index_of(r.hdr->sess_handle);
    if (!active_app(reply, app, RSRC_HSM_INVALID_APP, "QP_APP_FINALIZE")) return reply;
    set_reply_status(reply, 0);
    if (r.ctx) {
        pthread_rwlock_wrlock(&r.ctx->lock);
        r.ctx->registering = 0;
        pthread_rwlock_unlock(&r.ctx->lock);
    }
    pthread_mutex_lock(&global_app_lock);
    AppConnCtx *reg = global_app[app].conn_ctx;
    // The application may have been registered on another connection. Its flag is cleared too, so
    // that its later close does not try to finalise an application that has already ended.
    if (reg && reg != r.ctx) {
        pthread_rwlock_wrlock(&reg->lock);
        reg->registering = 0;
        pthread_rwlock_unlock(&reg->lock);
    }
    global_app[app].conn_ctx = nullptr;
    finalize_app_connids(app);
    // Taken here, in the same step as it is read: a registering connection
    // closing meanwhile then leaves the application alone.
    int32_t state = global_app[app].state;
    global_app[app].state = 0;
    if (state == 2) {
        // global_app_lock must be released before lgn_lock is taken: login and logout hold
        // lgn_lock while move_global_state takes global_app_lock, so nesting them the other way
        // round here could deadlock.
        pthread_mutex_unlock(&global_app_lock);
        pthread_mutex_lock(&lgn_lock);
        LOG_DBG("Lgn app count %d APP id %x", glgn_info.app_count, app);
        if (glgn_info.app_count == 1) {
            last_logged_in_app_leaves_nolock();
            pthread_mutex_unlock(&lgn_lock);
            // The cluster logout requested above covers what the application held, so nothing is
            // queued. With other applications still counted in, the branch below passes 1 and the
            // deletes are queued.
            close_app_complete(app, 0);
            del_all_tokens();
        } else {
            if (glgn_info.app_count > 0) glgn_info.app_count--;
            pthread_mutex_unlock(&lgn_lock);
            close_app_complete(app, 1);
        }
    } else if (state == 1) {
        close_app_complete(app, 1);
        pthread_mutex_unlock(&global_app_lock);
    } else {
        pthread_mutex_unlock(&global_app_lock);
        LOG_INF("Invalid APP id %x", app);
        // Replaces the 0 written earlier: the id was active, but its slot says neither registered
        // nor logged in, for example because a closing connection has just taken it.
        set_reply_status(reply, RSRC_HSM_INVALID_APP_ID);
    }
    if (r.ctx) {
        pthread_rwlock_wrlock(&r.ctx->lock);
        // With -1 the later close of this connection skips both leaving the connection tree and
        // finalising, so it cannot touch a new application that gets the same id.
        r.ctx->app_id = -1;
        r.ctx->state = 0;
        pthread_rwlock_unlock(&r.ctx->lock);
    }
    return reply;
}

// Reserves a session index, stores the slot and type the caller asked for, then attaches the
// session to its application through open_session.
uint8_t *open_session_answer(const LocalRequest &r, uint32_t *out_len) {
    if (validate_request_from_app(r.body, r.body_len, 36) < 0) {
        LOG_ERR("Invalid input buffer for QP_OPEN_SESSION");
        r.hdr->status = ZYM2_ERR_CRITICAL;
        return nullptr;
    }
    uint8_t *reply = new_reply(r, 20, "Failed to alloc open session response", out_len);
    if (!reply) return nullptr;
    uint32_t sid = 0;
    if (create_session(&sid) != 0) {
        LOG_ERR("create_session failed");
        set_reply_status(reply, RSRC_HSM_NO_SESSION);
        return reply;
    }
    const uint32_t app = app_index_of(r.hdr->sess_handle);
    LOG_INF("OPEN_SESSION - session index [%d] App Id [%d] ", static_cast<int>(sid),
            static_cast<int>(app));
    const uint8_t *in = request_input_data(r.body);
    // Both arrays are indexed by session, and session_info_answer reads them back later. They are
    // filled before open_session makes the session part of the application.
    slotIDArr[sid] = get_be16(in + 20);
    sessTypeArr[sid] = get_be32(in + 16);
    set_reply_status(reply, 0);
    // The request carries the application's handle, whose low bits are free. Handle 0x0100C000
    // with session index 5 becomes 0x0100C005.
    put_be32(payload_of(reply) + 16, r.hdr->sess_handle | sid);
    if (open_session(app, sid) != 0) {
        set_reply_status(reply, RSRC_HSM_INVALID_APP);
        LOG_ERR("open_session failed");
    }
    return reply;
}

// Closing a session normally touches that session alone. When it is the only session of a
// logged-in application, the application leaves the cluster login as well.
uint8_t *close_session_answer(const LocalRequest &r, uint32_t *out_len) {
    uint8_t *reply = new_reply(r, 16, "Failed to alloc close session response msg", out_len);
    if (!reply) return nullptr;
    const uint32_t handle = r.hdr->sess_handle;
    const uint32_t app = app_index_of(handle);
    if (!active_app(reply, app, RSRC_HSM_INVALID_APP, "QP_CLOSE_SESSION")) return reply;
    int send = 1;
    // Leaving the login is considered only when the session is privileged and no sibling remains.
    // Any other close releases this session's own resources and keeps send at 1.
    if (!is_sess_privileged(handle, app) || does_app_contains_multiple_sessions(app)) {
        clear_session_rsrcs(app, sess_index_of(handle));
    } else {
        send = leave_cluster_login(app, handle, r.ctx);
        // The last application has left, so all its keys and contexts are forgotten locally and
        // the tokens go too, not just what belongs to this session.
        if (send == 0) {
            clear_app_rsrcs(app, 0);
            del_all_tokens();
        } else {
            clear_session_rsrcs(app, sess_index_of(handle));
        }
    }
    LOG_INF("CLOSE_SESSION - session handle [%0x] ", handle);
    close_and_free_session(handle, send);
    set_reply_status(reply, 0);
    return reply;
}

// Ends every session but keeps the application registered. A privileged handle first takes the
// application out of the cluster login, which also decides whether deletes are queued.
uint8_t *close_all_sessions_answer(const LocalRequest &r, uint32_t *out_len) {
    uint8_t *reply = new_reply(r, 16, "Failed to alloc close all sessions response msg", out_len);
    if (!reply) return nullptr;
    const uint32_t handle = r.hdr->sess_handle;
    const uint32_t app = app_index_of(handle);
    if (!active_app(reply, app, RSRC_HSM_INVALID_APP_SESSION, "QP_CLOSE_ALL_SESSION")) return reply;
    int send = 1;
    if (is_sess_privileged(handle, app)) send = leave_cluster_login(app, handle, r.ctx);
    // Must run before close_all_sessions: it collects the contexts by walking the session tree.
    // Sessions freed first would take their contexts with them, and none would reach the delete
    // list.
    clear_app_rsrcs(app, send);
    if (send == 0) del_all_tokens();
    close_all_sessions(app);
    set_reply_status(reply, 0);
    return reply;
}

uint8_t *session_info_answer(const LocalRequest &r, uint32_t *out_len) {
    uint8_t *reply = new_reply(r, 32, "Failed to alloc get session info response msg", out_len);
    if (!reply) return nullptr;
    const uint32_t handle = r.hdr->sess_handle;
    LOG_DBG("Get Session info sess_handle %04x ", handle);
    const uint32_t idx = sess_index_of(handle);
    const bool logged_in = is_sess_privileged(handle, app_index_of(handle));
    const bool read_write = (sessTypeArr[idx] & 2) != 0;
    uint8_t *p = payload_of(reply);
    set_reply_status(reply, 0);
    put_be32(p + 16, slotIDArr[idx]);
    // The state combines bit 2 of the session type with the login. Type 6 has the bit set, so it
    // gives 3 when logged in and 2 when not; type 4 gives 1 or 0.
    put_be32(p + 20, read_write ? (logged_in ? 3 : 2) : (logged_in ? 1 : 0));
    put_be32(p + 24, sessTypeArr[idx]);
    return reply;
}

// Admits an application to a cluster login that already exists, by comparing its credentials with
// those kept in glgn_info. No server is asked.
uint8_t *login_answer(const LocalRequest &r, uint32_t *out_len) {
    int need = validate_request_from_app(r.body, r.body_len, 64);
    if (need < 0) {
        LOG_ERR("Invalid input buffer for QP_LOGIN");
        r.hdr->status = ZYM2_ERR_CRITICAL;
        return nullptr;
    }
    uint8_t *reply = new_reply(r, 152, "Failed to alloc login response msg", out_len);
    if (!reply) return nullptr;
    const uint8_t *in = request_input_data(r.body);
    const uint32_t pw_len = get_be32(in + 60);
    // The password and its NUL must lie inside the body.
    if (pw_len >= r.body_len - static_cast<uint32_t>(need) || in[64 + pw_len] != 0) {
        LOG_ERR("Invalid input buffer");
        reinterpret_cast<DaemonMsgHeader *>(reply)->status = ZYM2_ERR_CRITICAL;
        return reply;
    }
    uint32_t flags;
    memcpy(&flags, in + 8, 4);
    const uint32_t user_type = get_be32(in + 20);
    const char *name = reinterpret_cast<const char *>(in + 28);
    const char *password = reinterpret_cast<const char *>(in + 64);
    const uint32_t handle = r.hdr->sess_handle;
    const uint32_t app = app_index_of(handle);
    pthread_mutex_lock(&lgn_lock);
    // A count of 0 means there is no login to join, and any progress other than idle means the
    // login is about to change. Both get the busy status.
    if (glgn_info.progress != LGN_IDLE || glgn_info.app_count == 0) {
        busy_answer_nolock(reply, r.hdr->opcode);
        return reply;
    }
    // Both compares run before either result is tested, so a wrong name does not skip the password
    // compare.
    bool same_name = zt4k_const_time_strncmp(name, glgn_info.user_name, 32);
    bool same_password = zt4k_const_time_strncmp(password, glgn_info.password, 33);
    if (user_type != 1 || !same_name || !same_password || flags != glgn_info.login_flags) {
        pthread_mutex_unlock(&lgn_lock);
        set_reply_status(reply, RSRC_ERR_LOGIN_OTHER_USER);
        return reply;
    }
    if (is_sess_privileged(handle, app)) {
        pthread_mutex_unlock(&lgn_lock);
        LOG_ERR("App %lu is already logged in", static_cast<unsigned long>(app));
        set_reply_status(reply, RSRC_HSM_ALREADY_LOGGED_IN);
        return reply;
    }
    // Counted in with the slot, and only while registered: a racing close of
    // the registering connection may have freed the application meanwhile.
    if (!move_global_state(app, 1, 2)) {
        pthread_mutex_unlock(&lgn_lock);
        LOG_ERR("Invalid APP id %x for QP_LOGIN", app);
        set_reply_status(reply, RSRC_HSM_INVALID_APP);
        return reply;
    }
    // Still under lgn_lock, so that the count and the slot's move to 2 appear as one step to the
    // other paths that count applications in or out.
    glgn_info.app_count++;
    pthread_mutex_unlock(&lgn_lock);
    set_reply_status(reply, 0);
    LOG_INF("App %lu logged in", static_cast<unsigned long>(app));
    session_mark_privilege_app_sessions(app);
    set_conn_state(r.ctx, 2);
    return reply;
}

// Handles a logout only while another application stays logged in. The cluster login then remains,
// so this application's keys and contexts are queued for deletion one by one.
uint8_t *logout_answer(const LocalRequest &r, uint32_t *out_len) {
    uint8_t *reply = new_reply(r, 16, "Failed to alloc logout response msg", out_len);
    if (!reply) return nullptr;
    const uint32_t handle = r.hdr->sess_handle;
    const uint32_t app = app_index_of(handle);
    if (!is_sess_privileged(handle, app)) {
        // A valid session that is not logged in gets an error, but a handle with no valid session
        // is answered with success.
        set_reply_status(reply, is_sess_valid(handle) ? RSRC_HSM_NOT_LOGGED_IN : 0);
        return reply;
    }
    pthread_mutex_lock(&lgn_lock);
    // With a count of 1 or less this would be the last application, whose departure ends the
    // cluster login, so it is not served here.
    if (glgn_info.progress != LGN_IDLE || glgn_info.app_count <= 1) {
        busy_answer_nolock(reply, r.hdr->opcode);
        return reply;
    }
    // Counted out with the slot, by whoever moves it off 2: a racing close
    // of the registering connection may have counted the application out.
    if (!move_global_state(app, 2, 1)) {
        pthread_mutex_unlock(&lgn_lock);
        set_reply_status(reply, is_sess_valid(handle) ? RSRC_HSM_NOT_LOGGED_IN : 0);
        return reply;
    }
    glgn_info.app_count--;
    pthread_mutex_unlock(&lgn_lock);
    LOG_INF("App %lu logged out", static_cast<unsigned long>(app));
    set_reply_status(reply, 0);
    clear_app_rsrcs(app, 1);
    session_unmark_privilege_app_sessions(app);
    set_conn_state(r.ctx, 1);
    return reply;
}

struct LocalAnswer {
    uint16_t opcode;
    uint8_t *(*answer)(const LocalRequest &r, uint32_t *out_len);
};

// Opcodes are matched by value in a linear scan, so the order of the rows does not matter as long
// as each opcode appears once.
const LocalAnswer kLocalAnswers[] = {
    {13, login_answer},         {14, logout_answer},
    {36, open_session_answer},  {37, close_all_sessions_answer},
    {38, close_session_answer}, {39, session_info_answer},
    {146, app_initialize},      {147, app_finalize},
};

}  // namespace

uint8_t *add_app_resp(Connection *conn, uint8_t *msg, uint32_t body_len, uint32_t *out_len) {
    *out_len = 0;
    // The header pointer refers to the caller's buffer, not to a copy, so a status set by a
    // failing answer is what the caller sends back.
    LocalRequest r{conn, static_cast<AppConnCtx *>(conn_getpriv(conn)),
                   reinterpret_cast<DaemonMsgHeader *>(msg), msg + kHdr, body_len};
    for (const LocalAnswer &a : kLocalAnswers)
        if (a.opcode == r.hdr->opcode) return a.answer(r, out_len);
    LOG_ERR("Invalid Option");
    return nullptr;
}
