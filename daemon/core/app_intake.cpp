// Application connections and the intake in their current form (see
// app_intake.h): every application message is taken off whole and answered,
// so an application never waits on a request the daemon cannot serve yet.
// Runs on the connection's event thread; the cache has its own lock.
#include "app_intake.h"

#include <event2/buffer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "clock.h"
#include "connection.h"
#include "daemon_globals.h"
#include "log.h"
#include "app_rsrc.h"
#include "rsrc_tables.h"
#include "zym2_status.h"

// Turns each application message into one reply. daemon_app_readcb takes the whole message off the
// input and picks a handler: version_exchange, local_answer or a plain refusal, and all of them
// write their reply through send_app_reply. The message block belongs to daemon_app_readcb, which
// frees it once the handler returns. The cached device information is a separate path:
// update_global_info_cache stores answers, and send_cached_info_to_app serves them once both kinds
// are stored. create_app_data uses write_prefer_attr, so init_global_locks must have run before
// the first connection.
std::atomic<unsigned long> app_count{0};

namespace {

constexpr size_t kHsmInfoLen = 732;
constexpr size_t kPartitionInfoLen = 264;

// Guards both response buffers and the three flags below; take it for every read or write of them.
std::mutex cache_info_lock;
uint8_t global_GetHSMInfoResponse[kHsmInfoLen];
uint8_t global_PartitionInfoResponse[kPartitionInfoLen];
bool cached_hsm_info_available = false;
bool cached_partition_info_available = false;
// Set once both buffers have been filled. Nothing here sets a flag back to false, so a stored
// answer stays available until a newer one overwrites it.
bool cached_info_available = false;

// Reads a big-endian word byte by byte, so p needs no alignment. The bytes 00 00 00 AD give 173.
uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The first four bytes are what version_exchange compares; all eight go out in the reply, and a
// request must carry exactly eight.
const uint8_t kDaemonVersion[8] = {2, 9, 7, 2, 0, 0, 0, 0};

/* Version exchange ('U', call type 16): both sides must be 2.9.7.2; after a
 * mismatch or a malformed message the connection is closed. */
void version_exchange(Connection *conn, const DaemonMsgHeader *hdr, const uint8_t *message) {
    // The connection's address serves as its id in the log lines, the same value create_app_data
    // logs for a new connection.
    const unsigned long id = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(conn));
    DaemonMsgHeader h = *hdr;
    // Stays false for a wrong length too, so both kinds of failure reach the disconnect at the
    // end.
    bool match = false;
    if (hdr->in_len == sizeof kDaemonVersion) {
        const uint8_t *v = message + sizeof(DaemonMsgHeader);
        match = memcmp(v, kDaemonVersion, 4) == 0;
        h.status = match ? 0 : ZYM2_ERR_VERSION_MISMATCH;
        if (!match) {
            char got[32];
            snprintf(got, sizeof got, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
            LOG_ERR("Version mismatch, received app version: %s, client version: %s conn %#lx", got,
                    "2.09.07.02", id);
        }
        LOG_DBG("Sending Daemon version %s to app", "2.9.7.2");
        // The daemon's version is sent on a mismatch as well, with the error in h.status, so the
        // application can see what it was compared with.
        send_app_reply(conn, &h, kDaemonVersion, sizeof kDaemonVersion);
    } else {
        LOG_ERR("Invalid length is received for version message on conn %#lx", id);
        h.status = ZYM2_ERR_VERSION_MISMATCH;
        send_app_reply(conn, &h, nullptr, 0);
    }
    if (!match) {
        LOG_INF("Disconnecting connection: %#lx", id);
        // Comes after the reply has been handed over. Nothing may use conn past this call; the
        // caller only frees its message block and returns.
        closeConnection(conn);
    }
}

// Management opcodes answered inside the daemon through add_app_resp. An opcode added here also
// passes through local_answer_allowed, which refuses it unless the connection is bound to the
// application in the session handle; 146 is the exception.
bool is_local_answer(uint16_t opcode) {
    return (opcode >= 36 && opcode <= 39) || opcode == 146 || opcode == 147;
}

/* Until the intake's validation is built, a local answer is given only to
 * a connection bound to the message's application (registration: to an
 * unbound one), and 38/39 only for a session of that application. 0 or
 * the refusal's status. */
uint32_t local_answer_allowed(Connection *conn, const DaemonMsgHeader *hdr) {
    auto *ctx = static_cast<AppConnCtx *>(conn_getpriv(conn));
    // Without a record the connection counts as unbound: 146 passes, and everything else is
    // refused, because an index of 0 to 1023 never equals -1.
    int32_t bound = -1;
    if (ctx) {
        pthread_rwlock_rdlock(&ctx->lock);
        bound = ctx->app_id;
        pthread_rwlock_unlock(&ctx->lock);
    }
    // Bits 14 to 23 of the session handle carry the application index and the low ten bits the
    // session number. Handle 0xC005 gives index 3 and session 5.
    const int32_t index = static_cast<int32_t>((hdr->sess_handle >> 14) & 0x3FF);
    // Registration is the one opcode that needs an unbound connection; a second one on the same
    // connection is refused.
    if (hdr->opcode == 146) {
        if (bound == -1) return 0;
        LOG_ERR("APP id[0x%x] already initialized", bound);
        return ZYM2_ERR_CRITICAL;
    }
    if (bound != index) {
        LOG_ERR("APP IDs[0x%x, 0x%x] mismatch", bound, index);
        return ZYM2_ERR_CRITICAL;
    }
    // Checked after the binding, so the session is looked up under an index already known to be
    // this connection's own.
    if ((hdr->opcode == 38 || hdr->opcode == 39) &&
        !is_valid_app_session(static_cast<uint32_t>(index), hdr->sess_handle)) {
        LOG_ERR("Invalid session id[0x%x] received", hdr->sess_handle & 0x3FF);
        return 0x40000051;
    }
    return 0;
}

/* A local answer: the reply add_app_resp builds, or the request's header
 * alone with the status it set. */
void local_answer(Connection *conn, const DaemonMsgHeader *hdr, uint8_t *message) {
    if (uint32_t refused = local_answer_allowed(conn, hdr)) {
        LOG_ERR(
            "app validation failed for APP id 0x%x received for msg_type:0x%x, opcode:0x%x, "
            "op:0x%x",
            (hdr->sess_handle >> 14) & 0x3FF, hdr->msg_type, hdr->opcode, hdr->operation);
        sendErrorToApp(conn, hdr, refused);
        return;
    }
    // Puts the caller's header back over the one in the block, because hdr is a separate copy that
    // validate_app changes; add_app_resp must work on the changed fields.
    memcpy(message, hdr, sizeof *hdr);
    uint32_t out_len = 0;
    uint8_t *reply = add_app_resp(conn, message, hdr->in_len, &out_len);
    LOG_DBG("Sending Resp to Application");
    // The reply block starts with a header, followed by out_len bytes of data. It is owned here
    // and freed after sending.
    if (reply) {
        DaemonMsgHeader rh;
        memcpy(&rh, reply, sizeof rh);
        send_app_reply(conn, &rh, reply + sizeof rh, out_len);
        free(reply);
        return;
    }
    // With no reply block the outcome is in the header inside message, so the status is read back
    // from there and not from hdr.
    DaemonMsgHeader h;
    memcpy(&h, message, sizeof h);
    sendErrorToApp(conn, &h, h.status);
}

}  // namespace

// Builds the record in steps, and each failure undoes the earlier steps before returning NULL. The
// zeroed allocation leaves state, registering and extra_holds at 0, and the record owns the ring
// once err_ring is set.
AppConnCtx *create_app_data(Connection *conn) {
    const char *fn = "create_app_data";
    auto *ctx = static_cast<AppConnCtx *>(calloc(1, sizeof(AppConnCtx)));
    // The ring is not tried when the record failed, so the log line below can tell from ctx which
    // size was refused.
    uint8_t *ring = ctx ? static_cast<uint8_t *>(calloc(1, APP_ERR_RING_SIZE)) : nullptr;
    if (!ctx || !ring) {
        LOG_ERR_AS(
            fn, "malloc failed for size: %lu",
            static_cast<unsigned long>(ctx ? size_t{APP_ERR_RING_SIZE} : sizeof(AppConnCtx)));
        free(ctx);
        LOG_ERR("Couldn't create app_conn data");
        return nullptr;
    }
    if (pthread_rwlock_init(&ctx->lock, &write_prefer_attr) != 0) {
        LOG_ERR_AS(fn, "Failed to initialize app data lock");
        free(ring);
        free(ctx);
        LOG_ERR("Couldn't create app_conn data");
        return nullptr;
    }
    if (aw_clock_monotonic(&ctx->connect_time) != 0) {
        LOG_ERR_AS(fn, "Failed to get time");
        pthread_rwlock_destroy(&ctx->lock);
        free(ring);
        free(ctx);
        LOG_ERR("Couldn't create app_conn data");
        return nullptr;
    }
    // Must be set by hand: the zeroed block would read as bound to application 0.
    ctx->app_id = -1;
    ctx->err_ring = ring;
    // Counted last, so a failed attempt never raises the total.
    unsigned long total = ++app_count;
    LOG_INF_AS("kxm_amberward_daemon_newconn", "New App Connection: ID : %lu, total apps: %lu",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(conn)), total);
    LOG_DBG_AS("kxm_amberward_daemon_newconn",
               "SUCCESS: application to kst_client_daemon connection");
    return ctx;
}

int validate_app(Connection *, evbuffer *, DaemonMsgHeader *hdr) {
    // Nothing is registered yet that a message could be checked against.
    hdr->daemon_flags &= static_cast<uint8_t>(~0x10u);
    // These fields arrive from the application; clearing them keeps its values from being taken
    // for ones the daemon set.
    hdr->cli_unique_id = 0;
    hdr->cli_unique_value = 0;
    hdr->op_ctx = 0;
    return 0;
}

// Takes ownership of message when input is NULL; otherwise the parameter is replaced by a block
// read here. Either way the block is freed before the return.
void daemon_app_readcb(Connection *conn, evbuffer *input, DaemonMsgHeader *hdr, uint8_t *message) {
    print_header(hdr, "daemon_app_readcb");
    if (input) {
        // in_len counts only the data behind the header, so the header size is added to take off
        // the whole message.
        message = recvevBuffer(input, sizeof(DaemonMsgHeader) + hdr->in_len);
        if (!message) return;  // stays in the input; the next event tries again
    }
    if (hdr->msg_type == MSG_CLASS_DAEMON && hdr->operation == CALL_VERSION) {
        version_exchange(conn, hdr, message);
        free(message);
        return;
    }
    if (hdr->msg_type == MSG_CLASS_MGMT && is_local_answer(hdr->opcode)) {
        local_answer(conn, hdr, message);
        free(message);
        return;
    }
    // The refusal below needs only hdr, which does not point into this block.
    free(message);
    LOG_INF("Unsupported msg_type:0x%x, opcode:0x%x, op:0x%x from app", hdr->msg_type, hdr->opcode,
            hdr->operation);
    sendErrorToApp(conn, hdr, ZYM2_ERR_INVALID_OPERATION);
}

bool pending_list_user_handling(Connection *, int) {
    return false;
}

uint8_t *recvevBuffer(evbuffer *input, size_t len) {
    // A length of 0 still allocates one byte, so NULL can only mean failure.
    auto *buf = static_cast<uint8_t *>(malloc(len ? len : 1));
    if (!buf) {
        LOG_ERR("Failed to allocate inbuf");
        return nullptr;
    }
    if (evbuffer_remove(input, buf, len) != static_cast<int>(len)) {
        LOG_ERR("evbuffer_remove failed");
        free(buf);
        return nullptr;
    }
    return buf;
}

// Works on a copy of the header, so the caller's out_len fields stay as they were. out_len has 16
// bits, so len must not exceed 65535; data may be NULL when len is 0.
int send_app_reply(Connection *conn, const DaemonMsgHeader *hdr, const uint8_t *data, size_t len) {
    evbuffer *buf = evbuffer_new();
    if (!buf) return -1;
    DaemonMsgHeader h = *hdr;
    h.out_len = static_cast<uint16_t>(len);
    h.out_len2 = 0;
    int rc = -1;
    if (evbuffer_add(buf, &h, sizeof h) != 0 || (len && evbuffer_add(buf, data, len) != 0)) {
        LOG_ERR("evbuffer_add failed ");
    } else if (sendToConn(conn, buf) != 1) {
        LOG_ERR("Failed to send to connection ");
    } else {
        rc = 0;
    }
    evbuffer_free(buf);
    return rc;
}

void sendErrorToApp(Connection *conn, const DaemonMsgHeader *hdr, uint32_t status) {
    DaemonMsgHeader h = *hdr;
    h.status = status;
    // The copied request header still holds the request's length, which must not describe a reply
    // without data.
    h.in_len = 0;
    send_app_reply(conn, &h, nullptr, 0);
}

int validate_request_from_app(const uint8_t *body, uint32_t len, uint32_t extra) {
    if (!body || len < HSM_REQ_PART_SIZE) {
        LOG_ERR("Invalid input passed");
        return -1;
    }
    // Bytes 1 and 2 of the body hold the input and output counts. They are readable because the
    // length check above came first.
    uint32_t n_in = body[1], n_out = body[2];
    if (n_in > ZYM2_MAX_BUFFERS || n_out > ZYM2_MAX_BUFFERS) {
        LOG_ERR("incnt/outcnt exceeded max limit ");
        return -1;
    }
    // With two inputs, one output and 16 extra bytes this is 40 + 6 x 3 + 16 = 74, so a body of 73
    // bytes is refused.
    uint32_t need = HSM_REQ_PART_SIZE + BUF_DESC_SIZE * (n_in + n_out) + extra;
    if (len < need) {
        LOG_ERR("Invalid hsm_req_data passed");
        return -1;
    }
    return static_cast<int>(need);
}

const uint8_t *request_input_data(const uint8_t *body) {
    return body + HSM_REQ_PART_SIZE + BUF_DESC_SIZE * (uint32_t{body[1]} + body[2]);
}

bool zt4k_const_time_strncmp(const char *a, const char *b, size_t n) {
    unsigned diff = 0;
    for (size_t i = 0; i < n; ++i) {
        // Differences are collected and not returned at once. For "ab" and "abc" with n = 3, the
        // third step compares NUL with 'c' and leaves diff non-zero; n = 0 compares equal.
        diff |= static_cast<unsigned char>(*a) ^ static_cast<unsigned char>(*b);
        a += *a ? 1 : 0;
        b += *b ? 1 : 0;
    }
    return diff == 0;
}

void print_header(const DaemonMsgHeader *h, const char *caller) {
    // Leaves before any formatting, as this runs for every message.
    if (!(log_level & AW_LOG_DBG)) return;
    LOG_DBG("(%s) Header received:", caller);
    LOG_DBG("req_id: %u", h->req_id);
    LOG_DBG("header.inconn: 0x%lx", static_cast<unsigned long>(h->inconn));
    LOG_DBG("sess_handle: 0x%x", h->sess_handle);
    LOG_DBG("in_len: %u", h->in_len);
    LOG_DBG("out_len: %u", h->out_len);
    LOG_DBG("out_len2: %u", h->out_len2);
    LOG_DBG("operation: %u", h->operation);
    LOG_DBG("opcode: 0x%x", h->opcode);
    LOG_DBG("msg_type: 0x%x", h->msg_type);
    LOG_DBG("serveridx: %u", h->serveridx);
    LOG_DBG("status: %s", Zym2ResultAsString(h->status));
    LOG_DBG("op_ctx: 0x%lx", static_cast<unsigned long>(h->op_ctx));
    LOG_DBG("e2e_msg: %u", h->e2e_msg);
}

// The same opcode number means different things per msg_type, so the type is decided first. The
// result is a string constant and must not be freed.
const char *optype_to_str(uint16_t opcode, uint8_t msg_type) {
    if (msg_type == 'r') {
        switch (opcode) {
            case 0:
                return "SM Common Send Recv";
            case 1:
                return "SM App Handshake";
            case 2:
                return "SM App Cleanup";
            default:
                return "Invalid SM Optype";
        }
    }
    if (msg_type != 'V') return "Invalid msgType";
    switch (opcode) {
        case 13:
            return "Login";
        case 15:
            return "Import Public Key";
        case 23:
        case 155:
            return "Key Generation";
        case 24:
            return "Split Key";
        case 25:
            return "Keypair Generation";
        case 27:
        case 226:
            return "Import Private/Secret Key";
        case 69:
            return "Key Derivation";
        case 130:
        case 241:
            return "Insert Masked Object";
        case 231:
            return "Unpark Object";
        case 266:
            return "User Authorization";
        default:
            return "Invalid Optype";
    }
}

void update_global_info_cache(const DaemonMsgHeader *hdr, const uint8_t *data, size_t len) {
    std::lock_guard<std::mutex> g(cache_info_lock);
    if (hdr->opcode == 148) {
        // The answer starts with a big-endian status word. A short or failed answer returns here
        // and leaves the stored copy and flags untouched.
        if (len < kHsmInfoLen || be32(data) != 0) return;
        memcpy(global_GetHSMInfoResponse, data, kHsmInfoLen);
        cached_hsm_info_available = true;
    } else if (hdr->opcode == 162) {
        if (len < kPartitionInfoLen || be32(data) != 0) return;
        memcpy(global_PartitionInfoResponse, data, kPartitionInfoLen);
        cached_partition_info_available = true;
    } else {
        LOG_ERR("Unsupported opcode:%x for cache info", hdr->opcode);
        return;
    }
    if (cached_hsm_info_available && cached_partition_info_available) cached_info_available = true;
}

void send_cached_info_to_app(Connection *conn, const DaemonMsgHeader *hdr) {
    uint8_t data[kHsmInfoLen];
    size_t len = hdr->opcode == 148 ? kHsmInfoLen : kPartitionInfoLen;
    bool available;
    {
        std::lock_guard<std::mutex> g(cache_info_lock);
        available = cached_info_available;
        if (available)
            memcpy(data,
                   hdr->opcode == 148 ? global_GetHSMInfoResponse : global_PartitionInfoResponse,
                   len);
    }
    if (!available) {
        LOG_ERR("No preferred server found");
        sendErrorToApp(conn, hdr, ZYM2_ERR_DAEMON_CONN);
        return;
    }
    DaemonMsgHeader h = *hdr;
    h.status = 0;
    h.in_len = static_cast<uint16_t>(len);
    // If the data reply could not be queued, a header-only reply with status 173 is tried from the
    // untouched request header.
    if (send_app_reply(conn, &h, data, len) != 0) sendErrorToApp(conn, hdr, 173);
}

// Either pointer may be NULL to skip that part. The copies are made even when the result is 0, and
// a part never stored reads as zeros.
int get_cached_info(uint8_t *hsm_info, uint8_t *partition_info) {
    std::lock_guard<std::mutex> g(cache_info_lock);
    if (hsm_info) memcpy(hsm_info, global_GetHSMInfoResponse, kHsmInfoLen);
    if (partition_info) memcpy(partition_info, global_PartitionInfoResponse, kPartitionInfoLen);
    return cached_info_available ? 1 : 0;
}
