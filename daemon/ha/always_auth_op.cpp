// The authorize-user operation (see always_auth_op.h). The request runs on
// the one server the routing chose; the node's slot is taken while the
// authorization is acquired and keeps it on success. Every failure clears
// the slot it took and returns -1, so the framework answers with the
// status set here.
#include "always_auth_op.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "always_auth.h"
#include "app_intake.h"
#include "byte_order.h"
#include "cluster_login.h"
#include "daemon_conf.h"
#include "ha_send.h"
#include "log.h"
#include "pswd_encrypt.h"
#include "scard_link.h"
#include "server_ctx.h"
#include "zym2_sessions.h"

namespace {

constexpr uint32_t kShortRequest = 129;
constexpr uint32_t kAlreadyAuthorized = 537;
constexpr uint32_t kSlotBusy = 0x4000005D;
constexpr uint32_t kBadRequest = 0x40000206;
constexpr uint32_t kNoBoardMemory = 0x40000203;
constexpr uint32_t kKeyFile = 0x4000022A;
constexpr uint32_t kKeyType = 0x4000021C;
constexpr uint32_t kSignFailed = 0x4000020B;
constexpr uint32_t kBadSignature = 247;
constexpr uint32_t kUserLocked = 164;
constexpr uint32_t kMaxField = 31;
// Takes the node id out of a context handle: 0x0500000000001234 becomes 0x1234.
constexpr uint64_t kNodeByteMask = 0x00FFFFFFFFFFFFFFull;

AlwaysAuthPriv *always_auth_priv(OpContext *ctx) {
    return static_cast<AlwaysAuthPriv *>(ctx->priv);
}

const char *display_name(const OpContext *ctx) {
    return optype_to_str(ctx->opcode, ctx->msg_type);
}

void set_status(OpContext *ctx, uint32_t status) {
    ctx->reply_hdr.status = status;
    ctx->final_status = status;
}

// What the log lines name of a server.
struct ServerView {
    ServerCtx *server;
    uint32_t node;
    char host[128];
    uint16_t port;
    char partition[17];
};

// Copies the names under the server's mutex so that later log lines can use them without holding
// it. The view starts zeroed and the copies leave the last byte alone, so both strings end in a
// NUL: at most 127 and 16 characters.
ServerView view_of(ServerCtx *s) {
    ServerView v{};
    v.server = s;
    v.port = get_port_number(s);
    pthread_mutex_lock(&s->mutex);
    v.node = s->nodeid;
    std::memcpy(v.host, s->hostname, sizeof v.host - 1);
    std::memcpy(v.partition, s->partition_name, sizeof v.partition - 1);
    pthread_mutex_unlock(&s->mutex);
    return v;
}

ServerCtx *server_of_conn(Connection *conn) {
    return conn ? static_cast<ServerCtx *>(conn_getpriv(conn)) : nullptr;
}

void *create_always_auth_priv(void) {
    auto *p = static_cast<AlwaysAuthPriv *>(std::calloc(1, sizeof(AlwaysAuthPriv)));
    if (!p) {
        LOG_ERR("Failed to allocate always auth priv data");
        return nullptr;
    }
    // HA_NODES is one past the last node and means none chosen yet; end_with and
    // always_auth_server_close test for it before using node as an index.
    p->node = HA_NODES;
    return p;
}

void destroy_always_auth_priv(void *v) {
    auto *p = static_cast<AlwaysAuthPriv *>(v);
    if (!p) return;
    // The user data goes first because the wipe below also clears its pointer; the wipe removes
    // the user name and the password block before the memory is returned to the heap.
    std::free(p->udata);
    OPENSSL_cleanse(p, sizeof *p);
    std::free(p);
}

// Clears the node's slot when this operation took it.
void release_slot(AlwaysAuthPriv *p) {
    // An operation refused because the slot was busy never set slot_taken, so its failure leaves
    // the other operation's authorization in place.
    if (!p->slot_taken) return;
    clear_always_auth_slot(p->node);
    p->slot_taken = 0;
}

// The common way out on failure: the status is stored for the framework's answer, a taken slot is
// freed and -1 goes up through always_auth_sm_handler. It sends nothing to the application itself.
int fail(OpContext *ctx, uint32_t status) {
    set_status(ctx, status);
    release_slot(always_auth_priv(ctx));
    return -1;
}

// Copies a text field up to `len` bytes or its first NUL; the copy's length.
uint32_t copy_field(char *dst, const uint8_t *src, uint32_t len) {
    // dst needs len + 1 bytes, and the caller limits len first. A field of 8 bytes holding bob and
    // NULs gives 3.
    uint32_t n = 0;
    while (n < len && src[n] != 0) {
        dst[n] = static_cast<char>(src[n]);
        ++n;
    }
    dst[n] = 0;
    return n;
}

// The password block signed with the daemon's mutual-authentication key
// (an RSA or EC key in a PEM file), SHA-256. 0 with *sig (the caller frees
// it) or the status.
uint32_t sign_using_mauth_privkey(const uint8_t *data, uint32_t len, uint8_t **sig,
                                  uint32_t *sig_len) {
    const char *fn = "sign_using_mauth_privkey";
    *sig = nullptr;
    *sig_len = 0;
    const char *path = conf.e2e_mutual_auth_pkey;
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        std::printf("\n\tUnable to open file %s\n", path);
        return kKeyFile;
    }
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!key) {
        std::printf("\n\tUnable to read private key from file %s\n", path);
        return kKeyFile;
    }
    uint32_t st = 0;
    EVP_MD_CTX *md = nullptr;
    uint8_t *buf = nullptr;
    // First the largest possible signature size, from EVP_PKEY_get_size, then the length
    // EVP_DigestSignFinal really wrote. For a P-256 key the buffer is 72 bytes while the DER
    // signature is often 70 or 71.
    size_t n = 0;
    const int type = EVP_PKEY_get_base_id(key);
    // The chain of conditions stops at the first failure and leaves the reason in st, so one
    // clean-up below serves all outcomes; the free calls accept pointers that are still null.
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) {
        LOG_ERR_AS(fn, "\n Invalid key-type \r\n");
        st = kKeyType;
    } else if (!(md = EVP_MD_CTX_new())) {
        LOG_ERR_AS(fn, "\n EVP_MD_CTX_new failed. Memory allocation failure \r\n");
        st = kNoBoardMemory;
    } else if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) != 1) {
        LOG_ERR_AS(fn, "\n EVP_DigestSignInit failed \r\n");
        st = kSignFailed;
    } else if ((n = static_cast<size_t>(EVP_PKEY_get_size(key))) == 0 ||
               !(buf = static_cast<uint8_t *>(std::malloc(n)))) {
        LOG_ERR_AS(fn, "\n Memory allocation failure \r\n");
        st = kNoBoardMemory;
    } else if (EVP_DigestSignUpdate(md, data, len) != 1) {
        LOG_ERR_AS(fn, "\n EVP_DigestSignUpdate failed \r\n");
        st = kSignFailed;
    } else if (EVP_DigestSignFinal(md, buf, &n) != 1) {
        LOG_ERR_AS(fn, "\n EVP_DigestSignFinal failed \r\n");
        st = kSignFailed;
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    if (st != 0) {
        std::free(buf);
        return st;
    }
    *sig = buf;
    *sig_len = static_cast<uint32_t>(n);
    return 0;
}

// What a rebuilt request carries besides the private data.
struct Extras {
    // The pointers are borrowed and must stay valid until send_to_server returns. signature is
    // null when neither second_factor nor mutual_auth applies, and the callers set at most one of
    // the two.
    const uint8_t *signature;
    uint32_t signature_len;
    const uint8_t *udata;
    uint32_t udata_len;
    bool second_factor;
    bool mutual_auth;
    bool option;
};

// Builds the request for the server and writes it on the worker
// connection; then the node is pending. 0, or the status.
uint32_t send_to_server(OpContext *ctx, AlwaysAuthPriv *p, const ServerView &v, uint32_t e2e_handle,
                        const Extras &x) {
    const char *fn = "always_auth_sm_handler";
    uint8_t nonce[PSWD_NONCE_MAX];
    // Nonce and length are copied in one locked section, so they belong together even if another
    // answer replaces the nonce meanwhile.
    pthread_mutex_lock(&v.server->mutex);
    std::memcpy(nonce, v.server->login_nonce, sizeof nonce);
    const uint16_t nonce_len = v.server->login_nonce_len;
    pthread_mutex_unlock(&v.server->mutex);
    // With this target the finished message comes back in target.ptr, and this function frees it
    // on both paths.
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    AuthorizeUserArgs a{};
    a.handle = e2e_handle;
    a.name = p->user_name;
    a.name_len = p->name_len;
    a.password = p->enc_pswd;
    a.password_len = p->enc_len;
    a.signature = x.signature;
    a.signature_len = x.signature ? x.signature_len : 0;
    a.user_data = x.udata;
    a.user_data_len = x.udata ? x.udata_len : 0;
    a.key_handle = p->key_handle;
    // The server gets the handle without the node byte, while p keeps the full form for the slot.
    a.context = p->ctx_handle & kNodeByteMask;
    a.nonce = nonce;
    a.nonce_len = nonce_len > PSWD_NONCE_MAX ? PSWD_NONCE_MAX : nonce_len;
    a.target = &target;
    a.second_factor = x.second_factor ? 1 : 0;
    // The server learns from the flag that the signature block is the
    // daemon's mutual-authentication signature.
    a.alternate = x.mutual_auth ? 1 : 0;
    a.option = x.option ? 1 : 0;
    const StatusCode rc = ZymAuthorizeUser(&a);
    auto *msg = static_cast<uint8_t *>(target.ptr);
    if (rc != 0 || !msg) {
        LOG_ERR_AS(fn,
                   "Failed to prepare command request response in server for node:%u [%s, %u], "
                   "partition name:%s",
                   v.node, v.host, v.port, v.partition);
        std::free(msg);
        return kBadRequest;
    }
    auto *h = reinterpret_cast<DaemonMsgHeader *>(msg);
    h->inconn = reinterpret_cast<uintptr_t>(p->app_conn);
    h->op_ctx = ha_op_cookie(ctx);
    h->req_id = p->req_id;
    // Read before the send, so that the wipe afterwards covers the built length whatever the send
    // does to the header.
    const uint32_t in_len = h->in_len;
    const uint32_t w = ha_wire().send_e2e(p->server_conn, h, msg + sizeof *h,
                                          static_cast<uint16_t>(in_len), e2e_handle);
    // The built request carries the password block, so it is wiped whether or not the send worked.
    OPENSSL_cleanse(msg, sizeof *h + in_len);
    std::free(msg);
    if (w != 0) {
        LOG_ERR_AS(fn, "Failed to send authorize user request to node:%u [%s, %u]", v.node, v.host,
                   v.port);
        return HA_ST_FAILED;
    }
    // Reached only after a successful write, so a failed send leaves no pending node. One answer
    // is awaited, and node_server records which server may give it: always_auth_reply and
    // always_auth_server_close compare against it.
    ctx->expected_count = 1;
    ctx->node_status[p->node] =
        ClusterStatusEntry{static_cast<int32_t>(p->node), static_cast<int32_t>(HA_ST_PENDING)};
    ctx->node_server[p->node] = v.server;
    p->state = AA_ST_SERVER;
    return 0;
}

// Steps 3 and 4: the application does not hold the key's authorization
// already, and the node's slot is free (then taken). 0 or the status.
uint32_t take_slot(AlwaysAuthPriv *p) {
    for (int i = 0; i < ALWAYS_AUTH_SLOTS; ++i) {
        AlwaysAuthSlot &s = globle_alw_list[i];
        pthread_rwlock_rdlock(&s.lock);
        const bool held =
            s.key_handle == p->key_handle && s.app_index == static_cast<int16_t>(p->app_index);
        pthread_rwlock_unlock(&s.lock);
        if (held) {
            LOG_INF_AS("always_auth_sm_handler", "App[%d] is already authorized for key[%lu]",
                       static_cast<int>(p->app_index), static_cast<unsigned long>(p->key_handle));
            return kAlreadyAuthorized;
        }
    }
    AlwaysAuthSlot &s = globle_alw_list[p->node];
    pthread_rwlock_wrlock(&s.lock);
    const bool busy = s.busy != 0;
    // Test and set happen under one write lock, so of two operations on the same node one gets the
    // slot and the other kSlotBusy. The flag stays set after success, so an authorization already
    // held on the node also refuses a new one.
    if (!busy) s.busy = 1;
    pthread_rwlock_unlock(&s.lock);
    if (busy) {
        LOG_INF_AS("always_auth_sm_handler", "Auth user is in progress on node:%d",
                   static_cast<int>(p->node));
        return kSlotBusy;
    }
    p->slot_taken = 1;
    return 0;
}

// Steps 5-7: user name and password out of the request, the password
// block for this server. 0 or the status.
uint32_t make_password_block(AlwaysAuthPriv *p, const uint8_t *in, const ServerView &v,
                             uint32_t *e2e_handle) {
    const char *fn = "always_auth_sm_handler";
    const uint32_t name_len = get_be32(in + AA_REQ_NAME_LEN_AT);
    const uint32_t pw_len = get_be32(in + AA_REQ_PSWD_LEN_AT);
    // copy_field does not know the size of its destination, so the lengths are limited before the
    // copies: 31 passes, 32 is refused.
    if (name_len > kMaxField || pw_len > kMaxField) {
        LOG_ERR_AS("get_user_info_from_auth_req",
                   name_len > kMaxField ? "Failed to copy username" : "Failed to copy password");
        LOG_ERR_AS(fn, "Failed to user credentials from auth request.");
        return kBadRequest;
    }
    p->name_len = copy_field(p->user_name, in + AA_REQ_NAME_AT, name_len);
    PswdEncInput enc{};
    enc.pswd_len = copy_field(enc.pswd, in + AA_REQ_FIXED, pw_len);
    enc.pek_len = sizeof enc.pek;
    pthread_mutex_lock(&v.server->mutex);
    std::memcpy(enc.pek, v.server->pek, sizeof enc.pek);
    const uint16_t nonce_len = v.server->nonce_len;
    std::memcpy(enc.nonce, v.server->nonce, sizeof enc.nonce);
    pthread_mutex_unlock(&v.server->mutex);
    enc.nonce_len = nonce_len;
    if (ha_wire().e2e_handle(p->server_conn, e2e_handle) != 0) {
        OPENSSL_cleanse(&enc, sizeof enc);
        LOG_ERR_AS(fn, "Failed to get e2e for connection");
        return kBadRequest;
    }
    enc.id = *e2e_handle;
    EncPswdBuf out{};
    const StatusCode rc = encrypt_pswd_with_extended_nonces(&enc, &out);
    // Wiped before the result is looked at, so the clear password goes on failure too.
    OPENSSL_cleanse(&enc, sizeof enc);
    if (rc != 0) {
        LOG_ERR_AS(fn,
                   "Failed to encrypt password in server for node:%u [%s, %u], partition name:%s",
                   v.node, v.host, v.port, v.partition);
        return kBadRequest;
    }
    if (out.len > sizeof p->enc_pswd) {
        LOG_ERR_AS(fn, "Failed to copy encrypted password.");
        return kBadRequest;
    }
    std::memcpy(p->enc_pswd, out.data, out.len);
    p->enc_len = out.len;
    return 0;
}

// State 0: the application's request.
int always_auth_request(OpContext *ctx, HaEvent *ev) {
    const char *fn = "always_auth_sm_handler";
    AlwaysAuthPriv *p = always_auth_priv(ctx);
    // A missing event or connection gives a null server and ends with HA_ST_SERVER_LOST; a request
    // too short for its declared lengths ends with kShortRequest.
    ServerCtx *server = ev ? server_of_conn(ev->server_conn) : nullptr;
    uint8_t *in = ev ? ev->msg : nullptr;
    const uint32_t len = in ? ev->msg_size : 0;
    uint32_t st = 0;
    if (!server)
        st = HA_ST_SERVER_LOST;
    else
        st = check_authorize_user_request(in, len);
    if (st != 0) {
        LOG_ERR_AS(fn, "failed to get server structure.");
        return fail(ctx, st);
    }
    const ServerView v = view_of(server);
    // The node id indexes the status and server tables in send_to_server, so it must be below
    // HA_NODES.
    if (v.node >= HA_NODES) {
        LOG_ERR_AS(fn, "failed to get server structure.");
        return fail(ctx, HA_ST_SERVER_LOST);
    }
    p->node = v.node;
    p->key_handle = get_be64(in + AA_REQ_KEY_AT);
    p->ctx_handle = get_be64(in + AA_REQ_CTX_AT);
    // The node byte is removed from the request in place, after p has saved the full handle. The
    // slot needs the full form because cleanup_always_auth_data_by_ctx compares the handle as the
    // application sent it.
    put_be64(in + AA_REQ_CTX_AT, p->ctx_handle & kNodeByteMask);
    p->server_conn = ev->server_conn;
    p->app_conn = reinterpret_cast<Connection *>(static_cast<uintptr_t>(ev->header.inconn));
    p->req_id = ev->header.req_id;
    // Bits 14 to 23 of the session handle give the application index, 0 to 1023: 0x14003 >> 14 is
    // 5.
    p->app_index = static_cast<uint16_t>((ev->header.app_sess_handle >> 14) & 0x3FF);

    // The slot is taken before the password is encrypted or anything is sent, so a refused request
    // costs neither. Failures after this point go through fail, which frees the slot.
    if ((st = take_slot(p)) != 0) return fail(ctx, st);
    uint32_t e2e_handle = 0;
    if ((st = make_password_block(p, in, v, &e2e_handle)) != 0) return fail(ctx, st);

    const uint32_t flags = get_be32(in + AA_REQ_FLAGS_AT);
    const uint32_t pw_len = get_be32(in + AA_REQ_PSWD_LEN_AT);
    const uint32_t sig_len = get_be32(in + AA_REQ_SIG_LEN_AT);
    const uint32_t udata_len = get_be32(in + AA_REQ_UDATA_LEN_AT);
    // Placed by the declared lengths, which the request was checked to hold.
    const uint8_t *udata = in + AA_REQ_FIXED + pw_len + sig_len;
    uint8_t fips = 0;
    get_server_fips_state(&fips);
    // The smart-card signature is wanted when the fips state is 3 or the request asks for it, and
    // in both cases only with dualfactor_enable set; otherwise the request goes straight to the
    // server below.
    if ((fips == 3 || (flags & AA_FLAG_SECOND_FACTOR) != 0) && conf.dualfactor_enable) {
        uint32_t df = 0;
        if (send_df_get_sign_req(&df, p->enc_pswd, p->enc_len, ha_op_cookie(ctx), 0) != 0) {
            LOG_ERR_AS(fn, "Failed to send request to DFC.");
            // A failure that left no status in df is reported as kBadSignature, since status 0
            // would look like success.
            return fail(ctx, df ? df : kBadSignature);
        }
        // The request buffer belongs to the event and the server is written to only after the
        // signature arrives, so the user data is copied into p, and destroy_always_auth_priv frees
        // it.
        p->udata_len = udata_len;
        if (udata_len != 0) {
            p->udata = static_cast<uint8_t *>(std::malloc(udata_len));
            if (!p->udata) {
                LOG_ERR_AS(fn, "Failed to allocate user data");
                return fail(ctx, kNoBoardMemory);
            }
            std::memcpy(p->udata, udata, udata_len);
        }
        p->option_flag = (flags & AA_FLAG_OPTION) ? 1 : 0;
        p->state = AA_ST_SCARD;
        return 0;
    }
    uint8_t *sig = nullptr;
    uint32_t mauth_len = 0;
    const bool mutual = (flags & AA_FLAG_MUTUAL_AUTH) != 0;
    // Without the mutual-authentication flag sig stays null and the request goes out without a
    // signature; freeing it later then does nothing.
    if (mutual && (st = sign_using_mauth_privkey(p->enc_pswd, p->enc_len, &sig, &mauth_len)) != 0) {
        LOG_ERR_AS(fn, "Signing password data with mauth private key failed \r\n");
        return fail(ctx, st);
    }
    const Extras x{sig,   mauth_len, udata_len ? udata : nullptr,  udata_len,
                   false, mutual,    (flags & AA_FLAG_OPTION) != 0};
    st = send_to_server(ctx, p, v, e2e_handle, x);
    std::free(sig);
    return st == 0 ? 0 : fail(ctx, st);
}

// State 1: the smart-card utility's signature.
int always_auth_df_reply(OpContext *ctx, HaEvent *ev) {
    const char *fn = "always_auth_df_reply_handler";
    AlwaysAuthPriv *p = always_auth_priv(ctx);
    if (ev->header.status != 0) {
        LOG_ERR_AS(fn, "Failed to get signature from DFC");
        return fail(ctx, ev->header.status);
    }
    // The signature must have the exact fixed length; a missing, shorter or longer one is refused.
    if (!ev->msg || ev->msg_size != ZYM2_SECOND_FACTOR_LEN) {
        LOG_ERR_AS(fn, "Invalid signature received from DFC");
        return fail(ctx, kBadSignature);
    }
    ServerCtx *server = server_of_conn(p->server_conn);
    if (!server) {
        LOG_ERR_AS(fn, "failed to get server structure.");
        return fail(ctx, HA_ST_SERVER_LOST);
    }
    const ServerView v = view_of(server);
    uint32_t e2e_handle = 0;
    if (ha_wire().e2e_handle(p->server_conn, &e2e_handle) != 0) {
        LOG_ERR_AS(fn, "Failed to get e2e for connection");
        return fail(ctx, kBadRequest);
    }
    const Extras x{ev->msg, ev->msg_size, p->udata, p->udata_len, true, false, p->option_flag != 0};
    const uint32_t st = send_to_server(ctx, p, v, e2e_handle, x);
    return st == 0 ? 0 : fail(ctx, st);
}

// The server's new login nonce, kept only when the answer holds it whole
// and it fits (the login's rule).
void take_authorize_nonce(ServerCtx *s, uint32_t node, const uint8_t *body, uint32_t len) {
    // The mutex covers the change of the server's login nonce. A nonce that is not taken is only
    // logged, and the operation still ends in success.
    pthread_mutex_lock(&s->mutex);
    const bool taken = take_login_nonce(s, body, len);
    pthread_mutex_unlock(&s->mutex);
    if (!taken)
        LOG_ERR_AS("always_auth_reply_handler", "Failed to copy user nonce of node:%d.",
                   static_cast<int>(node));
}

// State 2: the server's answer.
int always_auth_reply(OpContext *ctx, HaEvent *ev) {
    const char *fn = "always_auth_reply_handler";
    AlwaysAuthPriv *p = always_auth_priv(ctx);
    ServerCtx *server = server_of_conn(ev->server_conn);
    if (!server) {
        LOG_ERR_AS(fn, "failed to get server structure.");
        return fail(ctx, HA_ST_SERVER_LOST);
    }
    // Only the server this operation sent to answers it; anything else must
    // not end it.
    if (server != ctx->node_server[p->node]) {
        LOG_ERR_AS(fn, "Answer from a server this operation did not send to dropped");
        return 0;
    }
    const ServerView v = view_of(server);
    const uint32_t status = ev->header.status;
    // The server's status is recorded before the body is examined, so an error status stays on
    // record for the node even when the body is unusable.
    ctx->node_status[p->node].status = static_cast<int32_t>(status);
    ctx->reply_count++;
    set_status(ctx, status);
    // An unusable body fails the operation even under status 0, which is then replaced by
    // HA_ST_FAILED; an error status from the server is kept, so 164 stays 164.
    auto fail_as_80 = [&]() {
        if (status == 0) {
            ctx->node_status[p->node].status = static_cast<int32_t>(HA_ST_FAILED);
            return fail(ctx, HA_ST_FAILED);
        }
        return fail(ctx, status);
    };
    if (!ev->msg || ev->msg_size == 0) {
        LOG_ERR_AS(fn, "%s failed, got NULL response for node:%u [%s, %u], partition name:%s",
                   display_name(ctx), v.node, v.host, v.port, v.partition);
        return fail_as_80();
    }
    if (update_op_common_data_no_lock(ctx, ev) != 0) {
        LOG_ERR_AS(fn,
                   "Updating common data in context failed for node:%u [%s, %u], partition "
                   "name:%s",
                   v.node, v.host, v.port, v.partition);
        return fail_as_80();
    }
    if (status != 0) {
        LOG_ERR_AS(fn, "%s failed with error: 0x%X on node:%u [%s, %u], partition name:%s",
                   display_name(ctx), status, v.node, v.host, v.port, v.partition);
        // For this status the connection is closed as well, since the firmware has invalidated its
        // session. The slot is still released by fail below.
        if (status == kUserLocked) {
            LOG_ERR_AS(fn,
                       "Reconnect with node %d as always auth session is invalidated by firmware",
                       static_cast<int>(v.node));
            close_conn_with_server(server, SRV_DOWN);
        }
        return fail(ctx, status);
    }
    ctx->success_count++;
    AlwaysAuthSlot &s = globle_alw_list[p->node];
    // Key, context and application enter the slot under one write lock, so a reader finds the
    // whole authorization or none of it. busy was set by take_slot and is not touched here.
    pthread_rwlock_wrlock(&s.lock);
    s.key_handle = p->key_handle;
    s.ctx_handle = p->ctx_handle;
    s.app_index = static_cast<int16_t>(p->app_index);
    pthread_rwlock_unlock(&s.lock);
    take_authorize_nonce(server, v.node, ev->msg, ev->msg_size);
    // The state changes before the answer goes out, so a later time-out, server loss or stray
    // event finds the operation finished and leaves the slot alone.
    p->state = AA_ST_DONE;
    // Success is answered here; failures return -1 and are answered by the framework.
    send_status_to_app(ctx);
    return 0;
}

// Time-out and server loss end the operation the same way.
void end_with(OpContext *ctx, uint32_t status) {
    AlwaysAuthPriv *p = always_auth_priv(ctx);
    // A finished operation has sent its answer, and its slot may now hold a live authorization
    // that must not be released.
    if (p->state == AA_ST_DONE) return;
    if (p->node < HA_NODES)
        ctx->node_status[p->node] =
            ClusterStatusEntry{static_cast<int32_t>(p->node), static_cast<int32_t>(status)};
    p->state = AA_ST_DONE;
    set_status(ctx, status);
    // Every operation that got this far took its node's slot.
    release_slot(p);
    // Time-out and server loss do not come through the state machine, so the answer is sent here
    // instead of returning -1.
    send_status_to_app(ctx);
}

int always_auth_timeout(OpContext *ctx) {
    end_with(ctx, HA_ST_TIMED_OUT);
    return 0;
}

void always_auth_server_close(OpContext *ctx, ServerCtx *server) {
    AlwaysAuthPriv *p = always_auth_priv(ctx);
    // Another server's loss is not this operation's concern.
    if (p->node < HA_NODES && ctx->node_server[p->node] && ctx->node_server[p->node] != server)
        return;
    end_with(ctx, HA_ST_SERVER_LOST);
}

int always_auth_sm_handler(OpContext *ctx, HaEvent *event) {
    AlwaysAuthPriv *p = always_auth_priv(ctx);
    const bool scard = event && event->from_scard;
    switch (p->state) {
        case AA_ST_REQUEST:
            // An event of the wrong origin leaves the switch and is logged and dropped with 0, so
            // it neither advances nor ends the operation.
            if (scard) break;
            return always_auth_request(ctx, event);
        case AA_ST_SCARD:
            // Only the one signature asked for (index 0) moves the operation.
            if (!scard || event->header.serveridx != 0) break;
            return always_auth_df_reply(ctx, event);
        case AA_ST_SERVER:
            if (!event || scard) break;
            return always_auth_reply(ctx, event);
        case AA_ST_DONE:
            return 0;
        default:
            LOG_ERR("Invalid %s state %d", display_name(ctx), static_cast<int>(p->state));
            return fail(ctx, HA_ST_FAILED);
    }
    LOG_ERR("%s: event not awaited in state %d dropped", display_name(ctx),
            static_cast<int>(p->state));
    return 0;
}

}  // namespace

// The initialisers go by position, so they must follow the member order of HaOpHandlers; the last
// two handlers are not provided.
const HaOpHandlers kAlwaysAuthHandlers = {
    create_always_auth_priv,
    destroy_always_auth_priv,
    always_auth_timeout,
    always_auth_server_close,
    always_auth_sm_handler,
    nullptr,
    nullptr,
};

uint32_t check_authorize_user_request(const uint8_t *req, uint32_t len) {
    // The length fields lie in the fixed part, so its presence is checked before they are read.
    if (!req || len < AA_REQ_FIXED) return kShortRequest;
    // Summed in 64 bits: in 32 bits the lengths 0xFFFFFFFF and 1 would wrap to 0 and pass as empty
    // fields. always_auth_request relies on this check when it places the user data by the
    // declared lengths.
    const uint64_t total = uint64_t{AA_REQ_FIXED} + get_be32(req + AA_REQ_PSWD_LEN_AT) +
                           get_be32(req + AA_REQ_SIG_LEN_AT) + get_be32(req + AA_REQ_UDATA_LEN_AT);
    return total <= len ? 0 : kShortRequest;
}
