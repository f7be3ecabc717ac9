// The daemon's cluster login (opcode 13): one crypto user logged in on every
// ready server with the password block of each server, optionally signed by
// the smart-card utility; the answers move each server's state, the
// completion answers every application that waited for this login and
// decides whether a logout must follow. Handlers run under ctx_lock.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "app_intake.h"
#include "byte_order.h"
#include "clock.h"
#include "cluster_login.h"
#include "daemon_conf.h"
#include "daemon_globals.h"
#include "ha_send.h"
#include "log.h"
#include "login_info.h"
#include "net_settings.h"
#include "op_internal.h"
#include "pswd_encrypt.h"
#include "rsrc_tables.h"
#include "scard_link.h"
#include "server_ctx.h"
#include "zym2_sessions.h"

namespace {

constexpr uint32_t kLoginBusy = 0x40000053;
constexpr uint32_t kSecondFactorFlag = 0x40000000;
constexpr uint32_t kInvalidInput = 129;
constexpr uint32_t kNoPek = 129;
constexpr uint32_t kUnsupportedUser = 219;
constexpr uint32_t kSendFailed = 173;
constexpr uint32_t kBadSignature = 247;
constexpr uint32_t kPswdTooLong = 0x44400084;
constexpr uint32_t kNonceTooLong = 0x44400085;
constexpr uint32_t kCommonDataFailed = 0x30000084;
constexpr uint32_t kServerReqTimeout = 0x40000081;
constexpr uint32_t kLoginFail = 163;
constexpr uint32_t kUserLocked = 164;
constexpr uint32_t kServerBusy = 187;
constexpr uint32_t kFwLogFull = 261;
// A login request has 64 fixed bytes and then the password. kLoginReqLen is 64 + 33 = 97, which
// leaves room for the longest password the daemon stores. The two nonce offsets belong to the
// server's answer and are read by take_login_nonce.
constexpr uint32_t kReqBody = 64;
constexpr uint32_t kLoginReqLen = 97;
constexpr uint32_t kNonceLenAt = 16;
constexpr uint32_t kNonceAt = 24;

LoginPriv *login_priv(OpContext *ctx) {
    return static_cast<LoginPriv *>(ctx->priv);
}

void *create_login_hsm_priv(void) {
    // The zeroed block starts the login in state 0, the request step, with no smart-card entries
    // and no failed nodes.
    void *p = std::calloc(1, sizeof(LoginPriv));
    if (!p) LOG_ERR("Failed to allocate login hsm priv data");
    return p;
}

void destroy_login_hsm_priv(void *p) {
    if (!p) return;
    // The entries of a smart-card login hold encrypted password blocks, so the memory is wiped
    // before it goes back to the heap.
    OPENSSL_cleanse(p, sizeof(LoginPriv));
    std::free(p);
}

void set_status(OpContext *ctx, uint32_t status) {
    ctx->reply_hdr.status = status;
    ctx->final_status = status;
}

void set_node(OpContext *ctx, uint32_t node, uint32_t status) {
    if (node >= HA_NODES) return;
    // Storing the node number also marks the slot as used: is_critical_login_error and
    // login_complete_cleanup pass over entries whose node_id is still -1.
    ctx->node_status[node] =
        ClusterStatusEntry{static_cast<int32_t>(node), static_cast<int32_t>(status)};
}

uint32_t node_of(ServerCtx *server) {
    pthread_mutex_lock(&server->mutex);
    const uint32_t node = server->nodeid;
    pthread_mutex_unlock(&server->mutex);
    return node;
}

// The server an answer came from, when it is one this login sent to (an
// unlisted pointer is never followed).
ServerCtx *answering_server(OpContext *ctx, const HaEvent *ev) {
    // Only pointer values are compared here. The servers to match against are those login_request
    // stored in node_server after a request went out.
    ServerCtx *from = ev ? ha_server_of(ev->server_conn) : nullptr;
    if (!from) return nullptr;
    for (ServerCtx *s : ctx->node_server)
        if (s && s == from) return s;
    return nullptr;
}

void mark_reconnect_pending(void) {
    pthread_mutex_lock(&ontimeout_pending_lock);
    pending_servers_to_reconnect = 1;
    pthread_mutex_unlock(&ontimeout_pending_lock);
}

// What the request step reads of a server under its mutex.
struct ServerSnap {
    ServerCtx *server;
    uint32_t node;
    Connection *mgmt;
    // The smart-card step leaves pek, nonce and nonce_len zero, because by then the password block
    // is already encrypted; it needs only the connection and login_nonce.
    uint8_t pek[32];
    uint8_t nonce[PSWD_NONCE_MAX];
    uint16_t nonce_len;
    uint8_t login_nonce[PSWD_NONCE_MAX];
};

// Builds the login for one server (second factor optional) and writes it on
// the management connection; 0 or the status.
uint32_t send_login(OpContext *ctx, const ServerSnap &s, uint32_t e2e_handle, const char *name,
                    const uint8_t *block, uint32_t block_len, const uint8_t *signature, int index) {
    const char *fn = "login_on_server";
    uint8_t nonce[PSWD_NONCE_MAX];
    std::memcpy(nonce, s.login_nonce, sizeof nonce);
    // This target makes ZymLoginHSM hand the built message back through target.ptr instead of
    // sending it. The message is then owned here and is freed on every path, also when the build
    // failed.
    SendTarget target{SEND_TARGET_RETURN, nullptr};
    LoginArgs a{};
    a.handle = e2e_handle;
    a.name = name;
    // A name may fill all 32 bytes, so its length stops there.
    a.name_len = static_cast<uint32_t>(strnlen(name, 32));
    a.password = block;
    a.password_len = block_len;
    a.second_factor = signature;
    a.nonce = nonce;
    // The configured size decides how many nonce bytes go out, cut to the buffer. The length the
    // server announced is not used, which is why take_login_nonce clears the rest of the buffer.
    a.nonce_len = conf.nonce_size > PSWD_NONCE_MAX ? PSWD_NONCE_MAX : conf.nonce_size;
    a.target = &target;
    a.user_type = ZYM2_USER_CU;
    const StatusCode rc = ZymLoginHSM(&a);
    auto *msg = static_cast<uint8_t *>(target.ptr);
    if (rc != 0) {
        LOG_ERR_AS(fn, "Failed to prepare command request response %d", static_cast<int>(rc));
        std::free(msg);
        return rc;
    }
    if (!msg) return kSendFailed;
    auto *h = reinterpret_cast<DaemonMsgHeader *>(msg);
    h->inconn = ~0ull;
    h->op_ctx = ha_op_cookie(ctx);
    h->req_id = ctx->reply_hdr.req_id;
    // The index is the login's slot in df_entries. A login without a second factor passes -1 and
    // leaves the field as it was built.
    if (index >= 0) h->serveridx = static_cast<uint8_t>(index);
    // Read before the send, so that the wipe below covers the length built here whatever the send
    // does to the header.
    const uint32_t in_len = h->in_len;
    const uint32_t w =
        ha_wire().send_e2e(s.mgmt, h, msg + sizeof *h, static_cast<uint16_t>(in_len), e2e_handle);
    // The message carries the encrypted password and perhaps a signature, so it is wiped whether
    // or not the write succeeded.
    OPENSSL_cleanse(msg, sizeof *h + in_len);
    std::free(msg);
    return w == 0 ? 0 : kSendFailed;
}

// Steps a-d on one server; 0 when a request (or a signature request) went
// out, else the status.
uint32_t login_on_server(OpContext *ctx, LoginPriv *p, const ServerSnap &s, const char *name,
                         const char *pswd, uint32_t pswd_len) {
    const char *fn = "login_on_server";
    static const uint8_t kZero[32] = {0};
    if (std::memcmp(s.pek, kZero, sizeof kZero) == 0) {
        LOG_ERR_AS(fn, "PEK not found in server %d", static_cast<int>(s.node));
        return kNoPek;
    }
    LOG_INF_AS(fn, "Found PEK in server %d", static_cast<int>(s.node));
    uint32_t e2e_handle = 0;
    if (!s.mgmt || ha_wire().e2e_handle(s.mgmt, &e2e_handle) != 0) {
        LOG_ERR_AS(fn, "Failed to get e2e for connection");
        return kSendFailed;
    }
    PswdEncInput in{};
    in.id = e2e_handle;
    // Nothing secret has been copied into the input yet, so this return needs no wipe. Once the
    // password is in, both the nonce failure and the normal path wipe it.
    if (pswd_len > PSWD_MAX_LEN) {
        LOG_ERR_AS(fn, "zt4k_strncpy failed in server %d \r\n", static_cast<int>(s.node));
        return kPswdTooLong;
    }
    std::memcpy(in.pswd, pswd, pswd_len);
    in.pswd_len = pswd_len;
    std::memcpy(in.pek, s.pek, sizeof in.pek);
    in.pek_len = sizeof in.pek;
    if (s.nonce_len > PSWD_NONCE_MAX) {
        LOG_ERR_AS(fn, "zt4k_memcpy failed in server %d \r\n", static_cast<int>(s.node));
        OPENSSL_cleanse(&in, sizeof in);
        return kNonceTooLong;
    }
    std::memcpy(in.nonce, s.nonce, s.nonce_len);
    in.nonce_len = s.nonce_len;
    EncPswdBuf block{};
    const StatusCode enc = encrypt_pswd_with_extended_nonces(&in, &block);
    // Wiped before the result is looked at, so that success and failure both leave no clear
    // password in this frame.
    OPENSSL_cleanse(&in, sizeof in);
    if (enc != 0) {
        LOG_ERR_AS(fn, "Password encryption failed");
        return enc;
    }
    uint32_t st = 0;
    // With a second factor nothing goes to the server yet. The encrypted block is parked in an
    // entry and the utility is asked to sign it; login_scard_step sends the login when the
    // signature comes back.
    if (p->state == LGN_ST_SCARD) {
        const uint8_t i = p->df_count;
        if (i >= HA_NODES) return kBadSignature;
        DfLoginEntry &e = p->df_entries[i];
        std::memcpy(e.enc_pswd, block.data, block.len);
        e.enc_len = block.len;
        e.server = s.server;
        e.entry_state = DF_ENTRY_SIGN_REQUESTED;
        // The slot number i travels with the signature request and is expected back as serveridx,
        // which is how login_scard_step finds this block and its server again.
        p->df_count = static_cast<uint8_t>(i + 1);
        uint32_t df_st = 0;
        // A failed request must yield a nonzero status even when the utility link gave none.
        // Otherwise login_request would count the server as sent and wait for an answer that
        // cannot come.
        if (send_df_get_sign_req(&df_st, block.data, block.len, ha_op_cookie(ctx), i) != 0)
            st = df_st ? df_st : kBadSignature;
    } else {
        st = send_login(ctx, s, e2e_handle, name, block.data, block.len, nullptr, -1);
    }
    OPENSSL_cleanse(&block, sizeof block);
    return st;
}

// The request step (state 0).
int login_request(OpContext *ctx, HaEvent *ev) {
    // Returns 0 when requests went out or the login was completed on the spot, -1 when the login
    // is refused, and -3 when another login or logout is running. On -1 login_hsm_sm_handler also
    // answers the waiting applications; on -3 it leaves them to the operation in progress.
    const char *fn = "login_hsm_request_handler";
    LoginPriv *p = login_priv(ctx);
    p->app_conn = reinterpret_cast<Connection *>(static_cast<uintptr_t>(ev->header.inconn));
    const bool own = p->app_conn == ha_daemon_conn();
    const uint8_t *in = ev->msg;
    const uint32_t len = in ? ev->msg_size : 0;
    if (len < kReqBody) {
        LOG_ERR_AS(fn, "Invalid input");
        set_status(ctx, kInvalidInput);
        return -1;
    }
    const uint32_t pw_len = get_be32(in + 60);
    // Added in 64 bits so that a huge length cannot wrap. With pw_len 0xfffffff0 a 32-bit sum
    // would be 48 and pass against a 97-byte request; the 64-bit sum is far above it and is
    // refused.
    if (uint64_t{kReqBody} + pw_len > len) {
        LOG_ERR_AS(fn, "Invalid input.");
        set_status(ctx, kInvalidInput);
        return -1;
    }
    uint8_t fips = 0;
    get_server_fips_state(&fips);
    // The second factor is used when the fips state is 3 or the request's flag asks for it, and in
    // both cases only if the configuration enables it.
    const bool second_factor =
        (fips == 3 || (get_be32(in + 8) & kSecondFactorFlag) != 0) && conf.dualfactor_enable;
    // Set before the sends, because login_on_server looks at the state to choose between asking
    // for a signature and sending the login.
    p->state = second_factor ? LGN_ST_SCARD : LGN_ST_ANSWERS;

    pthread_mutex_lock(&lgn_lock);
    // An application is refused while others are logged in, but the daemon's own login may then
    // run, for example to bring in a server that came up later. The test and the claim below share
    // one hold of lgn_lock, so two logins cannot both pass.
    if (glgn_info.progress != LGN_IDLE || (glgn_info.app_count != 0 && !own)) {
        pthread_mutex_unlock(&lgn_lock);
        if (own)
            LOG_INF_AS(fn, "Login/Logout operation in progress.");
        else
            LOG_ERR_AS(fn, "Login/Logout operation in progress. Please retry.");
        set_status(ctx, kLoginBusy);
        return -3;
    }
    glgn_info.progress = LGN_LOGIN_RUNNING;
    glgn_info.creds_stored = 1;
    pthread_mutex_unlock(&lgn_lock);

    // This check comes after the claim, so its exit must give back both progress and creds_stored.
    // If progress stayed at LGN_LOGIN_RUNNING, later logins would be answered with kLoginBusy.
    if (get_be32(in + 20) != 1) {
        LOG_ERR_AS(fn, "Unsupported user type");
        set_status(ctx, kUnsupportedUser);
        pthread_mutex_lock(&lgn_lock);
        glgn_info.creds_stored = 0;
        glgn_info.progress = LGN_IDLE;
        pthread_mutex_unlock(&lgn_lock);
        return -1;
    }
    // The extra zero byte keeps a name of the full 32 bytes terminated.
    char name[33] = {0};
    std::memcpy(name, in + 28, 32);
    uint32_t flags;
    // The flags are kept as raw bytes, not converted as in the test above. login_to_all_servers
    // copies them back into a request the same way, so a repeated login reads the same flag bit.
    std::memcpy(&flags, in + 8, sizeof flags);
    char pswd[34] = {0};
    uint32_t pswd_len = 0;
    // The credentials are stored and read back under one hold of the lock, so this login uses
    // exactly what a later login from the stored copy will use. The lock is dropped before
    // clust_srv_lock is taken.
    pthread_mutex_lock(&lgn_lock);
    set_user_details_no_lock(name, reinterpret_cast<const char *>(in + kReqBody), pw_len, 1, flags);
    std::memcpy(name, glgn_info.user_name, 32);
    std::memcpy(pswd, glgn_info.password, 33);
    pswd_len = glgn_info.password_len;
    pthread_mutex_unlock(&lgn_lock);

    timespec now{};
    if (aw_clock_monotonic(&now) != 0) LOG_ERR_AS("login_on_cluster", "Failed to get time");
    uint32_t sent = 0;
    bool failed = false;
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it; it = it->next) {
        ServerCtx *s = server_of(it);
        pthread_mutex_lock(&s->mutex);
        const uint32_t node = s->nodeid;
        if (node >= HA_NODES) {
            pthread_mutex_unlock(&s->mutex);
            continue;
        }
        // A nonzero login_try_time dates from an answer that the user is locked. Until
        // kLoginLockWaitSec whole seconds have passed the server is skipped, with no status
        // recorded and no answer expected.
        if (!timespec_is_zero(s->login_try_time) &&
            elapsed_whole_seconds(s->login_try_time, now) < kLoginLockWaitSec) {
            pthread_mutex_unlock(&s->mutex);
            continue;
        }
        // This server needs no request. It is recorded with status 0 but not added to sent, so the
        // login does not wait for it.
        if (s->state == SRV_LOGGED_IN) {
            pthread_mutex_unlock(&s->mutex);
            set_node(ctx, node, 0);
            continue;
        }
        // SRV_LOGIN_RUNNING is accepted too: a server keeps that state when an earlier login could
        // not be sent to it, and it may be tried again. Servers in other states get an error entry
        // and no request.
        if (s->state != SRV_READY && s->state != SRV_LOGIN_RUNNING) {
            pthread_mutex_unlock(&s->mutex);
            set_op_ctx_error(ctx->node_status, s);
            continue;
        }
        // Set before the request leaves, because login_answer moves a server on only while it is
        // in this state.
        s->state = SRV_LOGIN_RUNNING;
        // The values are copied so that neither the encryption nor the network write runs with the
        // server's mutex held.
        ServerSnap snap{};
        snap.server = s;
        snap.node = node;
        snap.mgmt = s->mgmt_conn;
        std::memcpy(snap.pek, s->pek, sizeof snap.pek);
        snap.nonce_len = s->nonce_len;
        std::memcpy(snap.nonce, s->nonce, sizeof snap.nonce);
        std::memcpy(snap.login_nonce, s->login_nonce, sizeof snap.login_nonce);
        pthread_mutex_unlock(&s->mutex);
        const uint32_t st = login_on_server(ctx, p, snap, name, pswd, pswd_len);
        OPENSSL_cleanse(&snap, sizeof snap);
        if (st != 0) {
            LOG_ERR_AS("login_on_cluster", "Failed to login on server %d, resp %d",
                       static_cast<int>(node), static_cast<int>(st));
            set_node(ctx, node, st);
            failed = true;
            continue;
        }
        LOG_DBG_AS("login_on_cluster", "Login on server %d, resp %d", static_cast<int>(node), 0);
        // Marking the node after the send is in time, since the answer's handler must first get
        // the ctx_lock held here. login_answer accepts an answer only from a node that is pending.
        set_node(ctx, node, HA_ST_PENDING);
        ctx->node_server[node] = s;
        ++sent;
    }
    pthread_mutex_unlock(&clust_srv_lock);
    OPENSSL_cleanse(pswd, sizeof pswd);
    if (failed) check_preferred_srv_status_clock(nullptr, PREFER_RECHOOSE);
    if (sent != 0) {
        // The completion count. A server that later fails at signing or sending still counts once,
        // through count_answer.
        ctx->expected_count = sent;
        return 0;
    }
    LOG_INF_AS(fn, "Login not send to any server");
    // With no answer to wait for, nothing else would end the operation before its timeout, so it
    // is completed here. The return value stays 0 because the completion has already dealt with
    // the waiting applications.
    login_complete_cleanup(ctx, LOGIN_DONE_ANSWERED);
    return 0;
}

void count_answer(OpContext *ctx, const char *fn) {
    // Counts a server whose login can no longer be sent, so no answer will come from it. With 3
    // expected and 2 already counted, a refused signature for the last one makes 3 and ends the
    // login here.
    ctx->reply_count++;
    if (ctx->reply_count == ctx->expected_count) {
        LOG_INF_AS(fn, "Got response from all servers");
        login_complete_cleanup(ctx, LOGIN_DONE_ANSWERED);
    }
}

// The answer step: one server's answer to the login.
int login_answer(OpContext *ctx, HaEvent *ev) {
    const char *fn = "login_hsm_reply_handler";
    LoginPriv *p = login_priv(ctx);
    ServerCtx *s = answering_server(ctx, ev);
    if (!s) {
        // An answer from no server of this login must not end it early.
        LOG_ERR_AS(fn, "Login reply from a server this login did not use");
        return 0;
    }
    const uint32_t node = node_of(s);
    if (node >= HA_NODES) return 0;
    // A server's answer counts once: a repeat would end the login before
    // the others answered and leave their servers waiting in state 6.
    if (static_cast<uint32_t>(ctx->node_status[node].status) != HA_ST_PENDING) {
        LOG_ERR_AS(fn, "Login reply from server:%d already counted; dropped",
                   static_cast<int>(node));
        return 0;
    }
    // Counted before the answer is examined, so that a malformed or failed answer also brings the
    // login closer to its end.
    ctx->reply_count++;
    if (update_op_common_data_no_lock(ctx, ev) != 0) {
        LOG_ERR_AS(fn, "Updating common data in context failed ");
        ctx->node_status[node].status = static_cast<int32_t>(kCommonDataFailed);
    } else {
        const uint32_t status = ev->header.status;
        LOG_INF_AS(fn, "Login reply for server node id:%d", static_cast<int>(node));
        ctx->node_status[node].status = static_cast<int32_t>(status);
        if (status == 0) {
            LOG_INF_AS(fn, "Login successful in server:%d", static_cast<int>(node));
            ctx->success_count++;
            pthread_mutex_lock(&s->mutex);
            s->login_try_time = timespec{};
            // The server may have left the running state since the request, for instance after a
            // lost connection. Its success is still counted, but the late answer must not put it
            // back to logged in or replace its nonce.
            const bool was_running = s->state == SRV_LOGIN_RUNNING;
            if (was_running) {
                s->state = SRV_LOGGED_IN;
                sm_cluster_version.fetch_add(1);
                // The nonce in this answer is the one send_login will put into the next login to
                // this server. If it cannot be taken the old one stays and the login still counts
                // as successful.
                take_login_nonce(s, ev->msg, ev->msg_size);
            }
            pthread_mutex_unlock(&s->mutex);
            if (was_running) {
                check_preferred_srv_status_clock(s, PREFER_OFFER);
                set_server_wrr_login_status(s);
            }
        } else {
            LOG_ERR_AS(fn, "Login failed with response code 0x%x on server: %d", status,
                       static_cast<int>(node));
            // One bit per node, so node 3 sets 0x8. is_critical_login_error looks only at nodes
            // marked here, which leaves out servers that were lost or never asked.
            p->failed_mask |= 1u << node;
            bool reconnect = false;
            pthread_mutex_lock(&s->mutex);
            // The status decides when the server may be tried again. A request timeout leads to a
            // reconnect, and a refused login parks it in SRV_LOGIN_FAILED, which login_request
            // does not pick. A locked user leaves it ready but held back by the wait time, and
            // other errors leave it ready at once.
            if (s->state == SRV_LOGIN_RUNNING) {
                if (status == kServerReqTimeout) {
                    LOG_INF_AS(fn, "Received request timeout from server[node-id:%d]",
                               static_cast<int>(node));
                    s->state = SRV_RECONNECT_PENDING;
                    reconnect = true;
                } else if (status == kLoginFail) {
                    LOG_ERR_AS(fn, "Setting Server: %d to Login Fail state",
                               static_cast<int>(node));
                    s->login_try_time = timespec{};
                    s->state = SRV_LOGIN_FAILED;
                } else if (status == kUserLocked) {
                    // Tested before the time is overwritten: a value already there means the user
                    // was still locked after an earlier wait. The first such answer only stamps
                    // the time. A login after the wait that gets the same answer sets relocked,
                    // and the node is then no longer reported as critical.
                    if (!timespec_is_zero(s->login_try_time)) p->relocked[node] = 1;
                    timespec now{};
                    if (aw_clock_monotonic(&now) != 0)
                        LOG_ERR_AS(fn, "Failed to get login wait time");
                    s->login_try_time = now;
                    s->state = SRV_READY;
                } else {
                    s->login_try_time = timespec{};
                    s->state = SRV_READY;
                }
            } else {
                LOG_ERR_AS(fn, "Server: %d is in %d state.", static_cast<int>(node),
                           static_cast<int>(s->state));
            }
            pthread_mutex_unlock(&s->mutex);
            check_preferred_srv_status_clock(nullptr, PREFER_RECHOOSE);
            // Raised only after the server's mutex is released, so that the two locks are not
            // nested.
            if (reconnect) mark_reconnect_pending();
        }
    }
    if (ctx->reply_count == ctx->expected_count) {
        LOG_INF_AS(fn, "Got response from all servers");
        login_complete_cleanup(ctx, LOGIN_DONE_ANSWERED);
    }
    return 0;
}

// The smart-card step (state 1): a signature from the utility, or a
// server's answer to a login sent with one.
int login_scard_step(OpContext *ctx, HaEvent *ev) {
    const char *fn = "login_hsm_df_reply_handler";
    LoginPriv *p = login_priv(ctx);
    // Both kinds of event arrive in this state, because servers whose signature came early may
    // answer while other signatures are still awaited.
    if (!ev->from_scard) return login_answer(ctx, ev);
    const uint32_t index = ev->header.serveridx;
    // Only an entry that waits for its signature takes a frame: any other
    // frame is dropped uncounted, so it can neither end the login early nor
    // reach an entry without a server.
    if (index >= p->df_count || index >= HA_NODES) {
        LOG_ERR_AS(fn, "Received invalid server number from DFC.");
        return 0;
    }
    DfLoginEntry &e = p->df_entries[index];
    if (e.entry_state != DF_ENTRY_SIGN_REQUESTED || !e.server) {
        LOG_ERR_AS(fn, "Signature for login entry %u is not awaited", index);
        return 0;
    }
    // Changed before anything can fail, so a repeated frame for this entry is dropped by the check
    // above and the server is counted once.
    e.entry_state = DF_ENTRY_SIGNED;
    ServerCtx *s = e.server;
    const uint32_t node = node_of(s);
    if (ev->header.status != 0) {
        LOG_ERR_AS(fn, "Failed to get signature from DFC");
        set_node(ctx, node, ev->header.status);
        count_answer(ctx, fn);
        return 0;
    }
    // The length must match exactly, since the login takes the signature as a bare pointer without
    // a length.
    if (!ev->msg || ev->msg_size != ZYM2_SECOND_FACTOR_LEN) {
        LOG_ERR_AS(fn, "Invalid signature received from DFC");
        set_node(ctx, node, kBadSignature);
        count_answer(ctx, fn);
        return 0;
    }
    ServerSnap snap{};
    snap.server = s;
    snap.node = node;
    // Read again now because the connection or the login nonce may have changed while the
    // signature was being made.
    pthread_mutex_lock(&s->mutex);
    snap.mgmt = s->mgmt_conn;
    std::memcpy(snap.login_nonce, s->login_nonce, sizeof snap.login_nonce);
    pthread_mutex_unlock(&s->mutex);
    uint32_t e2e_handle = 0;
    if (!snap.mgmt || ha_wire().e2e_handle(snap.mgmt, &e2e_handle) != 0) {
        LOG_ERR_AS(fn, "Failed to get e2e for connection");
        set_node(ctx, node, kSendFailed);
        count_answer(ctx, fn);
        return 0;
    }
    pthread_mutex_lock(&lgn_lock);
    char name[33] = {0};
    std::memcpy(name, glgn_info.user_name, 32);
    pthread_mutex_unlock(&lgn_lock);
    const uint32_t st = send_login(ctx, snap, e2e_handle, name, e.enc_pswd, e.enc_len, ev->msg,
                                   static_cast<int>(index));
    // Only a failed send is counted here. After a good one the node stays pending until
    // login_answer counts the server's reply.
    if (st != 0) {
        set_node(ctx, node, st);
        count_answer(ctx, fn);
    }
    return 0;
}

void login_hsm_incomplete(OpContext *ctx, int cause) {
    LoginPriv *p = login_priv(ctx);
    // A completed login is not completed again, so a timeout or a lost server arriving afterwards
    // changes nothing.
    if (p->state == LGN_ST_DONE) return;
    LOG_ERR("Login (0x%x) incomplete, error_type: %d", ctx->opcode, cause);
    // Pending entries are turned into timed-out ones first, and the walk below then uses that
    // status to find the servers to reconnect. A login ended by lost servers skips this and goes
    // straight to completion.
    if (cause == LOGIN_DONE_TIMEOUT) {
        for (ClusterStatusEntry &e : ctx->node_status)
            if (static_cast<uint32_t>(e.status) == HA_ST_PENDING)
                e.status = static_cast<int32_t>(HA_ST_TIMED_OUT);
        bool marked = false;
        pthread_mutex_lock(&clust_srv_lock);
        for (DListNode *it = clust_list; it; it = it->next) {
            ServerCtx *s = server_of(it);
            pthread_mutex_lock(&s->mutex);
            const uint32_t node = s->nodeid;
            // The node_id test makes sure the entry was filled for this very node before its
            // status is trusted to describe the server.
            if (node < HA_NODES && ctx->node_status[node].node_id == static_cast<int32_t>(node) &&
                static_cast<uint32_t>(ctx->node_status[node].status) == HA_ST_TIMED_OUT) {
                s->state = SRV_RECONNECT_PENDING;
                marked = true;
            }
            pthread_mutex_unlock(&s->mutex);
        }
        // clust_srv_lock is held here, hence the noclock form; the callers that do not hold it use
        // the clock form.
        check_preferred_srv_status_noclock(nullptr, PREFER_RECHOOSE);
        pthread_mutex_unlock(&clust_srv_lock);
        if (marked) mark_reconnect_pending();
    }
    login_complete_cleanup(ctx, cause);
}

int login_hsm_timeout(OpContext *ctx) {
    login_hsm_incomplete(ctx, LOGIN_DONE_TIMEOUT);
    return 0;
}

void login_hsm_server_close(OpContext *ctx, ServerCtx *server) {
    LoginPriv *p = login_priv(ctx);
    if (p->state == LGN_ST_DONE) return;
    // A signature still on its way for this server must not be counted again.
    for (uint8_t i = 0; i < p->df_count; ++i)
        if (p->df_entries[i].server == server) p->df_entries[i].entry_state = 0;
    if (count_lost_server(ctx, server)) login_hsm_incomplete(ctx, LOGIN_DONE_SERVER_LOST);
}

// A server record about to be freed: a signature still on its way for it
// finds no entry waiting, so the freed record is never followed.
void login_hsm_forget_server(OpContext *ctx, ServerCtx *server) {
    LoginPriv *p = login_priv(ctx);
    for (uint8_t i = 0; i < p->df_count && i < HA_NODES; ++i) {
        DfLoginEntry &e = p->df_entries[i];
        if (e.server != server) continue;
        // Clearing the pointer goes further than login_hsm_server_close, which only closes the
        // entry for signatures and keeps the server, whose record still exists at that point.
        e.server = nullptr;
        e.entry_state = 0;
    }
}

int login_hsm_sm_handler(OpContext *ctx, HaEvent *event) {
    LoginPriv *p = login_priv(ctx);
    int r;
    switch (p->state) {
        case LGN_ST_REQUEST: {
            if (!event) return -1;
            pthread_mutex_lock(&login_pending_lock);
            timespec first{};
            // The answer's age counts from the oldest waiting request.
            if (first_pending_login_time_no_lock(&first)) ctx->created = first;
            pthread_mutex_unlock(&login_pending_lock);
            r = login_request(ctx, event);
            break;
        }
        case LGN_ST_SCARD:
            r = event ? login_scard_step(ctx, event) : 0;
            break;
        case LGN_ST_ANSWERS:
            // A smart-card frame is no server's answer.
            r = event && !event->from_scard ? login_answer(ctx, event) : 0;
            if (event && event->from_scard) LOG_ERR("Smart-card frame for a login without one");
            break;
        case LGN_ST_DONE:
            // Answers that arrive after completion are ignored.
            return 0;
        default:
            LOG_ERR("Invalid login hsm state %d", static_cast<int>(p->state));
            r = -1;
    }
    // Only -1 ends the login for the waiting applications. They are marked as not logged in and
    // answered, except the requester, whose answer is left to the caller of this handler.
    if (r == -1) {
        p->state = LGN_ST_DONE;
        LOG_ERR("Login command failed. Responding to all pending login requests");
        pthread_mutex_lock(&login_pending_lock);
        send_resps_to_pending_login_reqs(ctx, 0, nullptr);
        pthread_mutex_unlock(&login_pending_lock);
    }
    return r;
}

// One waiting application that is still connected becomes logged in.
void update_app_login(const PendingLogin &e) {
    const char *fn = "update_app_login";
    auto *actx = static_cast<AppConnCtx *>(e.conn->owner);
    int32_t id = -1;
    if (actx) {
        pthread_rwlock_wrlock(&actx->lock);
        actx->state = 2;
        id = actx->app_id;
        pthread_rwlock_unlock(&actx->lock);
    }
    // The sign is tested before the cast, so a connection without an owner, which leaves -1 here,
    // never becomes an array index below.
    if (id < 0 || !is_app_id_active(static_cast<uint32_t>(id))) {
        LOG_ERR_AS(fn, "app_id %u not set in app struct. Updating global_app failed",
                   static_cast<unsigned>(id));
        return;
    }
    // A session that is already privileged stops here, so its application is not added to
    // app_count a second time.
    if (is_sess_privileged(e.header.sess_handle, id)) return;
    LOG_INF_AS(fn, "Updating app %lu as logged in", static_cast<unsigned long>(id));
    pthread_mutex_lock(&global_app_lock);
    // Only state 1 moves to 2; an application in another state keeps it, though it is still
    // counted below.
    if (global_app[id].state == 1)
        global_app[id].state = 2;
    else
        LOG_INF_AS(fn, "Skipping global state update for app %u, state %d",
                   static_cast<unsigned>(id), static_cast<int>(global_app[id].state));
    pthread_mutex_unlock(&global_app_lock);
    pthread_mutex_lock(&lgn_lock);
    // This count makes login_request turn away further application logins, and makes a later
    // failed login keep the stored credentials.
    glgn_info.app_count++;
    LOG_INF_AS(fn, "Logged in app count:%d", static_cast<int>(glgn_info.app_count));
    pthread_mutex_unlock(&lgn_lock);
    session_mark_privilege_app_sessions(static_cast<uint32_t>(id));
}

struct PendingWalk {
    OpContext *ctx;
    Connection *requester;
    // Used as a yes or no: completion passes its success count, so one server that accepted the
    // login is enough.
    uint32_t logged_in;
    // May be null when the caller does not need to know how many applications are still connected.
    uint32_t *open_count;
};

void answer_pending_login(const PendingLogin &e, void *arg) {
    auto *w = static_cast<PendingWalk *>(arg);
    // An application that has gone gets no answer and is not counted. If none is left,
    // login_complete_cleanup logs out again.
    if (!is_app_connection_open(e.header.sess_handle, e.conn, &e.queued_at)) return;
    if (w->open_count) ++*w->open_count;
    if (w->logged_in != 0)
        update_app_login(e);
    else
        session_unmark_privilege_app_sessions(e.app_index);
    // The requester has been counted and its login state updated by now; only the sending is
    // skipped, or it would be answered twice.
    if (e.conn == w->requester) return;  // answered by the caller
    // The one context is readdressed to each waiting application in turn.
    // send_resps_to_pending_login_reqs puts the requester's values back after the walk.
    OpContext *ctx = w->ctx;
    ctx->app_conn = e.conn;
    ctx->app_req_id = e.header.req_id;
    ctx->app_sess_handle = e.header.sess_handle;
    ctx->created = e.queued_at;
    ctx->finished = 0;
    send_status_to_app(ctx);
}

}  // namespace

// The initializers are positional and must keep the field order of HaOpHandlers. The null entry is
// the key handle getter, which a login does not have.
const HaOpHandlers kLoginHsmHandlers = {
    create_login_hsm_priv,   destroy_login_hsm_priv, login_hsm_timeout,
    login_hsm_server_close,  login_hsm_sm_handler,   nullptr,
    login_hsm_forget_server,
};

// Takes the nonce from a login answer; login_answer calls it with the server's mutex held. A
// refused body leaves the stored nonce and its length untouched.
bool take_login_nonce(ServerCtx *server, const uint8_t *body, uint32_t body_len) {
    if (!body || body_len < kNonceAt) {
        LOG_ERR("Login answer without a nonce; the previous nonce is kept");
        return false;
    }
    // The length is two bytes, high byte first. Bytes 0 and 32 give n = 32, and the body must then
    // have at least 24 + 32 = 56 bytes.
    const uint32_t n = (uint32_t{body[kNonceLenAt]} << 8) | body[kNonceLenAt + 1];
    if (uint64_t{kNonceAt} + n > body_len) {
        LOG_ERR("Login nonce of %u bytes exceeds the answer of %u; the previous nonce is kept", n,
                body_len);
        return false;
    }
    if (n > sizeof server->login_nonce) {
        LOG_ERR("Login nonce of %u bytes is too long; the previous nonce is kept", n);
        return false;
    }
    // The whole buffer is cleared because send_login sends the configured size. A shorter nonce is
    // then followed by zeros and not by the end of the previous one.
    std::memset(server->login_nonce, 0, sizeof server->login_nonce);
    std::memcpy(server->login_nonce, body + kNonceAt, n);
    server->login_nonce_len = static_cast<uint16_t>(n);
    return true;
}

bool is_critical_login_error(OpContext *ctx) {
    LoginPriv *p = login_priv(ctx);
    bool critical = false;
    for (uint32_t n = 0; n < HA_NODES; ++n) {
        const ClusterStatusEntry &e = ctx->node_status[n];
        const auto st = static_cast<uint32_t>(e.status);
        // A node counts only if this login used it, its server answered with a failure, and the
        // failure is not a repeated user lock.
        if (e.node_id == -1 || p->relocked[n] || !(p->failed_mask & (1u << n))) continue;
        // A busy server or a full firmware log does not make the node critical. If node 1 answers
        // 187 and node 2 answers 163, node 2 alone makes the result true.
        if (st == 0 || st == kServerBusy || st == kFwLogFull) continue;
        critical = true;
        if (st == kLoginFail) LOG_ERR("Node :%u is in critical state due to login failure", n);
    }
    return critical;
}

// The caller must hold login_pending_lock. The fields naming the requester are saved first,
// because the walk overwrites them for each application it answers.
void send_resps_to_pending_login_reqs(OpContext *ctx, uint32_t logged_in, uint32_t *open_count) {
    const uint8_t critical = ctx->critical;
    Connection *app_conn = ctx->app_conn;
    const uint32_t req_id = ctx->app_req_id;
    const uint32_t sess = ctx->app_sess_handle;
    const timespec created = ctx->created;
    const uint8_t finished = ctx->finished;
    ctx->critical = 0;  // the report belongs to the requester's answer alone
    PendingWalk w{ctx, app_conn, logged_in, open_count};
    take_pending_logins_no_lock(answer_pending_login, &w);
    ctx->critical = critical;
    ctx->app_conn = app_conn;
    ctx->app_req_id = req_id;
    ctx->app_sess_handle = sess;
    ctx->created = created;
    ctx->finished = finished;
}

void login_complete_cleanup(OpContext *ctx, int cause) {
    LoginPriv *p = login_priv(ctx);
    set_status(ctx, 0);
    // With 3 expected and 3 successful this block is skipped. With 2 of 3 the status stays 0 and
    // only the critical mark is worked out; with none the status becomes a timeout or a failure.
    if (!(ctx->expected_count != 0 && ctx->expected_count == ctx->success_count)) {
        check_preferred_srv_status_clock(nullptr, PREFER_RECHOOSE);
        bool forgot = false;
        if (ctx->success_count != 0) {
            ctx->critical = is_critical_login_error(ctx);
        } else {
            pthread_mutex_lock(&lgn_lock);
            // While applications are logged in the stored credentials must survive a failed
            // attempt, since later logins by the daemon depend on them. With no application left
            // they are forgotten.
            if (glgn_info.app_count != 0) {
                ctx->critical = is_critical_login_error(ctx);
            } else {
                glgn_info.creds_stored = 0;
                reset_user_details_no_lock();
                forgot = true;
            }
            pthread_mutex_unlock(&lgn_lock);
            set_status(ctx, cause == LOGIN_DONE_TIMEOUT ? HA_ST_TIMED_OUT : HA_ST_FAILED);
        }
        // Done after lgn_lock is released, so that it is not held while clust_srv_lock and the
        // server mutexes are taken.
        if (forgot) {
            pthread_mutex_lock(&clust_srv_lock);
            for (DListNode *it = clust_list; it; it = it->next) {
                ServerCtx *s = server_of(it);
                pthread_mutex_lock(&s->mutex);
                // The wait for a locked user belonged to the forgotten credentials, so it ends on
                // all listed servers and the next user is not held back by it.
                s->login_try_time = timespec{};
                const uint32_t node = s->nodeid;
                // Only servers with an entry in this login return to ready. Without this,
                // login_request would keep passing over those in SRV_LOGIN_FAILED; a server
                // waiting for its reconnect is left alone.
                const bool back = node < HA_NODES && ctx->node_status[node].node_id != -1 &&
                                  (s->state == SRV_LOGIN_FAILED || s->state == SRV_LOGIN_RUNNING);
                if (back) s->state = SRV_READY;
                pthread_mutex_unlock(&s->mutex);
                if (back) check_preferred_srv_status_noclock(s, PREFER_OFFER);
            }
            pthread_mutex_unlock(&clust_srv_lock);
        }
    }
    uint32_t open = 0;
    bool logout = false;
    pthread_mutex_lock(&lgn_lock);
    // A logout asked for during the login wins: the waiting applications are marked as not logged
    // in, even if servers accepted the login, and the logout follows.
    if (glgn_info.logout_requested) {
        pthread_mutex_unlock(&lgn_lock);
        pthread_mutex_lock(&login_pending_lock);
        LOG_INF("Handling login response to apps before logout");
        send_resps_to_pending_login_reqs(ctx, 0, nullptr);
        pthread_mutex_unlock(&login_pending_lock);
        logout = true;
    } else {
        // Copied so that lgn_lock can be released before login_pending_lock is taken.
        const int32_t apps = glgn_info.app_count;
        pthread_mutex_unlock(&lgn_lock);
        pthread_mutex_lock(&login_pending_lock);
        const bool empty = pending_logins_empty_no_lock();
        // No application is logged in and none waits, so nobody needs the login: open stays 0 and
        // the logout follows. The daemon's own login on behalf of logged-in applications sets open
        // to 1 to prevent that. Otherwise the walk counts who is still connected: of two waiting
        // applications with one gone, open is 1 and the login stays.
        if (apps == 0 && empty) {
            LOG_INF("Login pending list is empty. Setting client to logout pending state");
        } else if (apps != 0 && p->app_conn == ha_daemon_conn() && empty) {
            LOG_INF("Client login request completed");
            open = 1;
        } else {
            LOG_INF("Handling login pending list apps");
            send_resps_to_pending_login_reqs(ctx, ctx->success_count, &open);
        }
        pthread_mutex_unlock(&login_pending_lock);
        logout = open == 0;
    }
    if (!logout) {
        pthread_mutex_lock(&lgn_lock);
        // Tested again because a logout may have been requested while the applications were being
        // answered. Progress then goes to logout pending, not idle, and new logins remain refused.
        if (glgn_info.progress == LGN_LOGOUT_PENDING || glgn_info.logout_requested) {
            LOG_INF_AS("set_login_state", "Handling pending logout command.");
            glgn_info.progress = LGN_LOGOUT_PENDING;
            glgn_info.logout_requested = 1;
        } else {
            LOG_INF_AS("set_login_state", "Login command completed");
            glgn_info.progress = LGN_IDLE;
        }
        pthread_mutex_unlock(&lgn_lock);
    } else {
        LOG_INF_AS("handling_app_resp_and_pending_logout",
                   "App has disconnected. Logging out from all servers");
        cleanup_and_logout();
    }
    // The requester is answered last, after the walk has restored its connection and request
    // number in the context.
    send_status_to_app(ctx);
    p->state = LGN_ST_DONE;
}

void login_to_all_servers(void) {
    const char *fn = "login_to_all_servers";
    // Builds the same layout login_request reads: flags at 8, user type at 20, name at 28,
    // password length at 60 and the password at 64. Fields not set here stay zero.
    auto *body = static_cast<uint8_t *>(std::calloc(1, kLoginReqLen));
    if (!body) {
        LOG_ERR("Failed to allocate memory:%s", fn);
        return;
    }
    pthread_mutex_lock(&lgn_lock);
    const bool stored = glgn_info.creds_stored != 0;
    if (stored) {
        std::memcpy(body + 8, &glgn_info.login_flags, 4);
        put_be32(body + 20, 1);
        std::memcpy(body + 28, glgn_info.user_name, 32);
        // Cut to 33 so that the copy ends exactly at the 97 bytes allocated.
        const uint32_t pw_len = glgn_info.password_len > 33 ? 33 : glgn_info.password_len;
        put_be32(body + 60, pw_len);
        std::memcpy(body + kReqBody, glgn_info.password, pw_len);
    }
    pthread_mutex_unlock(&lgn_lock);
    // Runs only with stored credentials, and after lgn_lock is released, because login_request
    // takes that lock itself.
    if (stored) run_daemon_operation(13, body, kLoginReqLen);
    OPENSSL_cleanse(body, kLoginReqLen);
    std::free(body);
}

int ha_scard_reply(DaemonMsgHeader *hdr, const uint8_t *msg, uint32_t msg_len) {
    OpContext *ctx = ha_op_ctx_of_cookie(hdr->op_ctx);
    if (!ctx) {
        LOG_ERR("Smart-card answer for no live operation");
        return -1;
    }
    // The lock is held just long enough to read the opcode. It and the reference are given up
    // before the dispatch below, which finds the operation again from the header, so ctx must not
    // be used after the release.
    op_ctx_lock(ctx);
    const uint16_t opcode = ctx->opcode;
    op_ctx_unlock(ctx);
    release_op_ctx(ctx, false);
    // Only a login or an authorization asks the utility for signatures.
    if (opcode != 13 && opcode != 266) {
        LOG_ERR("Smart-card answer for operation 0x%x dropped", opcode);
        return -1;
    }
    // A copy, so the caller's header stays as it was. It keeps serveridx, which tells
    // login_scard_step whose signature this is.
    DaemonMsgHeader h = *hdr;
    h.msg_type = 'V';
    h.opcode = opcode;
    HaEvent ev{};
    ev.header = h;
    ev.msg = const_cast<uint8_t *>(msg);
    ev.msg_size = msg ? msg_len : 0;
    // This mark separates a signature from a server's answer; without it the smart-card step would
    // treat the frame as a login reply.
    ev.from_scard = 1;
    return wexa_op_context_sm_handler(&h, &ev, HA_MODE_REPLY);
}

void ha_scard_link_up(void) {
    LOG_INF("Trying to login to servers as dual factor connection is established");
    // Without stored credentials this sends nothing.
    login_to_all_servers();
}
