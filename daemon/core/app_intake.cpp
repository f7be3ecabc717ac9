// Application connections and the intake in their current form (see
// app_intake.h): every application message is taken off whole and answered,
// so an application never waits on a request the daemon cannot serve yet.
// Runs on the connection's event thread; the cache has its own lock.
#include "app_intake.h"

#include <event2/buffer.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "clock.h"
#include "connection.h"
#include "daemon_globals.h"
#include "log.h"
#include "zym2_status.h"

std::atomic<unsigned long> app_count{0};

namespace {

constexpr size_t kHsmInfoLen = 732;
constexpr size_t kPartitionInfoLen = 264;

std::mutex cache_info_lock;
uint8_t global_GetHSMInfoResponse[kHsmInfoLen];
uint8_t global_PartitionInfoResponse[kPartitionInfoLen];
bool cached_hsm_info_available = false;
bool cached_partition_info_available = false;
bool cached_info_available = false;

uint32_t be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

AppConnCtx *create_app_data(Connection *conn) {
    const char *fn = "create_app_data";
    auto *ctx = static_cast<AppConnCtx *>(calloc(1, sizeof(AppConnCtx)));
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
    ctx->app_id = -1;
    ctx->err_ring = ring;
    unsigned long total = ++app_count;
    LOG_INF_AS("kxm_amberward_daemon_newconn", "New App Connection: ID : %lu, total apps: %lu",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(conn)), total);
    LOG_DBG_AS("kxm_amberward_daemon_newconn",
               "SUCCESS: application to kst_client_daemon connection");
    return ctx;
}

void app_conn_closed(Connection *conn, AppConnCtx *ctx, int reason) {
    // No application registers yet, so no connection is bound to one and
    // nothing of an application is left to finalise.
    if (reason != 0) {
        --app_count;
        LOG_INF_AS("kxm_amberward_daemon_closeconn", "Application closed connection conn: %p",
                   static_cast<void *>(conn));
    }
    pthread_rwlock_destroy(&ctx->lock);
    free(ctx->err_ring);
    free(ctx);
}

int validate_app(Connection *, evbuffer *, DaemonMsgHeader *hdr) {
    // Nothing is registered yet that a message could be checked against.
    hdr->daemon_flags &= static_cast<uint8_t>(~0x10u);
    hdr->cli_unique_id = 0;
    hdr->cli_unique_value = 0;
    hdr->op_ctx = 0;
    return 0;
}

void daemon_app_readcb(Connection *conn, evbuffer *input, DaemonMsgHeader *hdr, uint8_t *message) {
    print_header(hdr, "daemon_app_readcb");
    if (input) {
        message = recvevBuffer(input, sizeof(DaemonMsgHeader) + hdr->in_len);
        if (!message) return;  // stays in the input; the next event tries again
    }
    free(message);
    LOG_INF("Unsupported msg_type:0x%x, opcode:0x%x, op:0x%x from app", hdr->msg_type, hdr->opcode,
            hdr->operation);
    sendErrorToApp(conn, hdr, ZYM2_ERR_INVALID_OPERATION);
}

bool pending_list_user_handling(Connection *, int) {
    return false;
}

uint8_t *recvevBuffer(evbuffer *input, size_t len) {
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
    h.in_len = 0;
    send_app_reply(conn, &h, nullptr, 0);
}

void print_header(const DaemonMsgHeader *h, const char *caller) {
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
    if (send_app_reply(conn, &h, data, len) != 0) sendErrorToApp(conn, hdr, 173);
}

int get_cached_info(uint8_t *hsm_info, uint8_t *partition_info) {
    std::lock_guard<std::mutex> g(cache_info_lock);
    if (hsm_info) memcpy(hsm_info, global_GetHSMInfoResponse, kHsmInfoLen);
    if (partition_info) memcpy(partition_info, global_PartitionInfoResponse, kPartitionInfoLen);
    return cached_info_available ? 1 : 0;
}
