// The daemon's side of the smart-card link (see scard_link.h). One utility
// is registered at a time, from its accept to its close; `df_lock` guards
// the registration, the accepted-hello connection and the hooks, and is
// released before anything outside the link is called, except that a sign
// frame is queued with it held so the utility cannot be unregistered in
// between (the layer's connection lock nests inside it).
#include "scard_link.h"

#include <event2/buffer.h>
#include <openssl/sha.h>
#include <pthread.h>

#include <cstdlib>
#include <memory>

#include "connection.h"
#include "log.h"

namespace {

constexpr uint32_t kNoScardClient = 247;          // dual factor setup over network failed
constexpr uint32_t kScardNoMemory = 0x20000000u;  // memory allocation failed

pthread_mutex_t df_lock = PTHREAD_MUTEX_INITIALIZER;
Connection *df_registered = nullptr;     // accepted utility (df_client_connected)
Connection *df_client_connid = nullptr;  // set once its hello was accepted
bool df_hello_refused = false;           // the registered utility's hello was refused
ScardLinkHooks df_hooks{};

// One connection's standing, copied under a single hold of df_lock so that scard_link_data can act
// on it without the lock.
struct LinkView {
    bool registered = false;
    bool linked = false;
    bool refused = false;
};

LinkView view_of(Connection *conn) {
    pthread_mutex_lock(&df_lock);
    // The refused flag belongs to the registered utility, not to `conn`, so it means something
    // only when `registered` is true.
    LinkView v{conn == df_registered, conn == df_client_connid, df_hello_refused};
    pthread_mutex_unlock(&df_lock);
    return v;
}

void unregister(Connection *conn) {
    pthread_mutex_lock(&df_lock);
    // Does nothing if the registration has already ended or passed to another connection. The
    // three fields are reset together, so the next utility starts with no hello accepted or
    // refused.
    if (df_registered == conn) {
        df_registered = nullptr;
        df_client_connid = nullptr;
        df_hello_refused = false;
    }
    pthread_mutex_unlock(&df_lock);
}

bool send_hello(Connection *conn) {
    evbuffer *buf = evbuffer_new();
    if (!buf) {
        LOG_ERR_AS("kxm_amberward_daemon_newconn", "Failed to allocate evbuffer");
        return false;
    }
    uint8_t hello[DF_HELLO_SIZE];
    df_hello_encode(df_hello_own(), hello);
    // sendToConn reports success as 1, not 0. The evbuffer stays this function's to free whether
    // or not the send worked.
    bool ok = evbuffer_add(buf, hello, sizeof hello) == 0 && sendToConn(conn, buf) == 1;
    if (!ok) LOG_ERR_AS("kxm_amberward_daemon_newconn", "Failed to send to connection ");
    evbuffer_free(buf);
    return ok;
}

// The utility's hello: true when the link is up.
bool take_hello(Connection *conn, evbuffer *input) {
    uint8_t bytes[DF_HELLO_SIZE];
    // The caller has already seen DF_HELLO_SIZE bytes buffered, so a shorter read here is a
    // failure and not a hello still on its way.
    if (evbuffer_remove(input, bytes, sizeof bytes) != static_cast<int>(sizeof bytes)) return false;
    const DfHello h = df_hello_decode(bytes);
    LOG_INF("SmartCard handshake reply :%d", static_cast<int>(h.hello_status));
    // The daemon does not look at the first word.
    const DfHelloVerdict v = df_hello_check(h, false);
    if (v != DfHelloVerdict::Ok) {
        if (v == DfHelloVerdict::Refused)
            LOG_ERR("Failed to complete handshake with SmartCard Util");
        else
            LOG_ERR("Version Mismatch with SmartCard Util");
        // Marked before the close, so data that still arrives is drained by scard_link_data
        // instead of being read as a second hello. The registration itself stays until
        // scard_link_closed, and new utilities are turned away until then.
        pthread_mutex_lock(&df_lock);
        if (df_registered == conn) df_hello_refused = true;
        pthread_mutex_unlock(&df_lock);
        evbuffer_drain(input, evbuffer_get_length(input));
        closeConnection(conn);
        return false;
    }
    LOG_INF("Dual Factor Client received compatible version");
    // The connection is published before link_up runs, so a login started by the hook can already
    // send sign requests. The hook is copied and called after the unlock because df_lock is not
    // recursive: a hook that called get_df_client_connid with it held would deadlock.
    pthread_mutex_lock(&df_lock);
    df_client_connid = conn;
    void (*link_up)(void) = df_hooks.link_up;
    pthread_mutex_unlock(&df_lock);
    LOG_INF("Trying to login to servers as dual factor connection is established");
    if (link_up) link_up();
    return true;
}

// One answer frame to the waiting cluster-wide operation.
void hand_on_frame(const ScardFrame &f) {
    const uint32_t code = scard_frame_code(f);
    LOG_INF("Value read for dual factor client:%d", static_cast<int>(code));
    // Zero-initialised, so the reply carries only the status, context and index taken from the
    // frame.
    DaemonMsgHeader hdr{};
    hdr.status = code;
    hdr.op_ctx = scard_frame_context(f);
    hdr.serveridx = scard_frame_index(f);
    pthread_mutex_lock(&df_lock);
    int (*sm_reply)(DaemonMsgHeader *, const uint8_t *, uint32_t) = df_hooks.sm_reply;
    pthread_mutex_unlock(&df_lock);
    // Only code 0 brings a signature; any other code is passed on with a null message and length
    // 0. The pointer leads into the caller's frame, which is freed after this call, so the hook
    // must copy whatever it wants to keep.
    const uint8_t *msg = code == 0 ? f.bytes + SCARD_DATA_OFFSET : nullptr;
    const uint32_t len = code == 0 ? uint32_t{SCARD_SIGNATURE_SIZE} : 0u;
    // A missing hook is logged like a failed one. The frame has already left the input by now, so
    // it is not delivered again.
    if (!sm_reply || sm_reply(&hdr, msg, len) == -1)
        LOG_ERR("Failed to handle HA reply operation ");
}

}  // namespace

void scard_link_set_hooks(const ScardLinkHooks *hooks) {
    pthread_mutex_lock(&df_lock);
    // NULL clears both hooks.
    df_hooks = hooks ? *hooks : ScardLinkHooks{};
    pthread_mutex_unlock(&df_lock);
}

void *scard_link_newconn(Connection *conn) {
    pthread_mutex_lock(&df_lock);
    // The test and the claim share one hold of the lock, so of two utilities accepted at the same
    // moment only one can register.
    const bool taken = df_registered != nullptr;
    if (!taken) {
        df_registered = conn;
        df_client_connid = nullptr;
        df_hello_refused = false;
    }
    pthread_mutex_unlock(&df_lock);
    if (taken) {
        LOG_ERR_AS("kxm_amberward_daemon_newconn", "Already connected to smartcard util");
        new_connection_error(conn);
        return nullptr;
    }
    LOG_INF_AS("kxm_amberward_daemon_newconn", "New Dual Factor Client Connection : %lu",
               static_cast<unsigned long>(conn->id));
    // Registration comes before the hello, so a quick answer already finds its connection
    // registered. If the send fails, the slot is released first, and the later close of this
    // connection then leaves any newer registration alone.
    if (!send_hello(conn)) {
        unregister(conn);
        new_connection_error(conn);
    }
    return nullptr;
}

// Input passes through two stages: the hello, then frames. Each stage waits for its full size and
// leaves a shorter remainder buffered for the next call.
void scard_link_data(Connection *conn, evbuffer *input) {
    LinkView v = view_of(conn);
    if (!v.registered || v.refused) {
        evbuffer_drain(input, evbuffer_get_length(input));
        return;
    }
    if (!v.linked) {
        if (evbuffer_get_length(input) < DF_HELLO_SIZE) return;
        // On success control falls through to the frame loop, since frames may have arrived in the
        // same read as the hello.
        if (!take_hello(conn, input)) return;
    }
    // Takes every whole frame now. With 20000 bytes buffered, two frames of 8213 are handed on and
    // 3574 bytes wait for more data.
    while (evbuffer_get_length(input) >= SCARD_FRAME_SIZE) {
        std::unique_ptr<ScardFrame> f(new (std::nothrow) ScardFrame);
        if (!f) {
            LOG_ERR("Failed to allocate memory");
            return;  // the frame stays buffered for the next read
        }
        if (evbuffer_remove(input, f->bytes, SCARD_FRAME_SIZE) !=
            static_cast<int>(SCARD_FRAME_SIZE))
            return;
        hand_on_frame(*f);
    }
}

void scard_link_closed(Connection *conn) {
    pthread_mutex_lock(&df_lock);
    // A utility turned away at accept also ends up here, and its close must not end the
    // registration of the one in use.
    const bool registered = conn == df_registered;
    if (registered) {
        df_registered = nullptr;
        df_client_connid = nullptr;
        df_hello_refused = false;
    }
    pthread_mutex_unlock(&df_lock);
    if (registered)
        LOG_INF_AS("kxm_amberward_daemon_closeconn", "Lost connection with dual factor client");
    else
        LOG_DBG_AS("kxm_amberward_daemon_closeconn", "Refused dual factor connection %p closed",
                   static_cast<void *>(conn));
}

// The lock is released before the caller uses the pointer, so it shows only that a link was up at
// that moment. send_df_get_sign_req reads the field itself under the lock instead.
Connection *get_df_client_connid(void) {
    pthread_mutex_lock(&df_lock);
    Connection *c = df_client_connid;
    pthread_mutex_unlock(&df_lock);
    return c;
}

// Already true while the hello is still outstanding, when get_df_client_connid returns NULL.
bool get_df_client_connected(void) {
    pthread_mutex_lock(&df_lock);
    bool c = df_registered != nullptr;
    pthread_mutex_unlock(&df_lock);
    return c;
}

// Hashes the data, builds one frame and queues it; the answer arrives later through
// scard_link_data. *status is written only on failure, so callers must go by the return value.
int send_df_get_sign_req(uint32_t *status, const uint8_t *data, uint32_t len, uint64_t op_ctx,
                         uint8_t index) {
    uint8_t digest[SCARD_DIGEST_SIZE];
    // Null data is hashed as an empty message, whatever `len` says.
    SHA256(data, data ? len : 0, digest);
    std::unique_ptr<ScardFrame> f(new (std::nothrow) ScardFrame);
    // The buffer is allocated only if the frame was, so the one test below covers both failures.
    evbuffer *buf = f ? evbuffer_new() : nullptr;
    if (!buf) {
        LOG_ERR("Failed to allocate evbuffer");
        *status = kScardNoMemory;
        return 1;
    }
    scard_build_sign_request(f.get(), op_ctx, index, digest);
    int rc = 1;
    if (evbuffer_add(buf, f->bytes, SCARD_FRAME_SIZE) != 0) {
        LOG_ERR("evbuffer_add failed ");
        *status = kScardNoMemory;
    } else {
        pthread_mutex_lock(&df_lock);
        Connection *conn = df_client_connid;
        // A missing connection and a failed send both end with status 247; only the log line tells
        // them apart.
        const bool sent = conn && sendToConn(conn, buf) == 1;
        pthread_mutex_unlock(&df_lock);
        if (sent) {
            rc = 0;
        } else {
            LOG_ERR(conn ? "Failed to send to connection " : "Dual Factor Client is not connected");
            *status = kNoScardClient;
        }
    }
    evbuffer_free(buf);
    return rc;
}
