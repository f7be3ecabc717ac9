// The client build's transport entry: finds the calling thread's
// connection, holds its mutex for one exchange and runs the call type:
// ordinary and key-handle requests, poll, collect, connection check and the
// daemon services. Callbacks of completed non-blocking requests run with the
// connection's mutex held and must not call the transport.
#include "client_transport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msg_codec.h"
#include "socket_io.h"

namespace {

// Refused and badly formed calls end in client_send before a connection is looked up; the other
// kinds choose which exchange runs under its mutex.
enum class CallKind { Request, Poll, Collect, Check, Service, Refused };

// Call types outside the listed ones come back as Refused, as happens to the 8 sent by
// client_version_exchange_old. A new call type needs a case here and, unless it is a service, a
// branch in client_send's switch.
CallKind kind_of(uint32_t call_type) {
    switch (call_type) {
        case CALL_REQUEST:
        case CALL_REQUEST_1:
            return CallKind::Request;
        case CALL_POLL:
            return CallKind::Poll;
        case CALL_COLLECT:
            return CallKind::Collect;
        case CALL_CONN_CHECK:
            return CallKind::Check;
        case CALL_HEALTH_DUMP:
        case CALL_TWO_BYTE_QUERY:
        case CALL_QUERY:
        case CALL_CLUSTER_ERROR:
        case CALL_A2D_SERVICE:
        case CALL_VERSION:
            return CallKind::Service;
        default:
            return CallKind::Refused;
    }
}

bool same_info(const ClientUniqueInfo &a, const ClientUniqueInfo &b) {
    return a.id == b.id && a.value == b.value;
}

// Runs `fn` on the calling thread's connection with its mutex held, and
// keeps the process's unique info and the connection's in step. A stream
// the exchange left out of step is dropped; the next call connects again.
template <typename Fn>
StatusCode with_connection(bool publish_info, Fn fn) {
    fork_cleanup_if_needed();
    std::unique_lock<std::mutex> sync(sync_free_cli_th_tbl_lock);
    // Read with the table it belongs to: a re-attachment swaps both at once.
    ClientUniqueInfo registered = registered_cli_unique();
    ThreadConn *c = nullptr;
    StatusCode rc = get_thread_info_and_create(&c);
    if (rc != ZYM2_SUCCESS) return rc;
    // The connection's mutex is taken while the table lock is still held, so there is no gap
    // between finding the connection and owning it. The table lock is then given up, and a long
    // exchange does not block other threads' lookups.
    std::unique_lock<std::mutex> conn(c->mutex);
    sync.unlock();
    // A connection opened before the application registered still carries
    // no unique info; the daemon would refuse its requests.
    if ((registered.id || registered.value) && !same_info(c->cli_unique, registered))
        c->cli_unique = registered;
    // Taken after the registered info has been copied in, so only a change made by fn itself
    // counts as new and gets published.
    ClientUniqueInfo before = c->cli_unique;
    rc = fn(c);
    // Both results are copied while the mutex is held, because c must not be read once it is
    // unlocked. Publishing and unregistering come after the unlock, so neither runs with the
    // connection's mutex held.
    ClientUniqueInfo after = c->cli_unique;
    bool broken = c->broken;
    conn.unlock();
    if (publish_info && !same_info(before, after)) publish_cli_unique(after);
    if (broken) kxm_amberward_cli_unregister_thread();
    return rc;
}

// timeout_s + 30, and 300 more for cluster-wide operations and key deletes.
uint32_t request_limit(const ApiRequest *req, const void *aux) {
    uint32_t flags = 0, mask = 0;
    // The flags and node mask exist only in the cluster header at the start of aux; for other
    // classes, or with no aux, both stay 0. The header is copied out because aux carries no
    // promise of alignment.
    if (req->req_class == REQ_CLASS_CLUSTER_SM && aux) {
        ClusterSmHeader sm;
        std::memcpy(&sm, aux, sizeof sm);
        flags = sm.req_flag;
        mask = sm.cluster_node_info;
    }
    bool longer =
        is_valid_ha_op(zym2_msg_type_of_class(req->req_class), req->opcode, flags, mask) ||
        (req->req_class == REQ_CLASS_MGMT && req->opcode == 17);
    // Summed in 64 bits so that a huge timeout_s cannot wrap to a short wait. A timeout_s of 60
    // gives 90, or 390 for the longer operations; 0xFFFFFFFF is capped at UINT32_MAX.
    uint64_t t =
        uint64_t{req->timeout_s} + (longer ? kClusterExtraSeconds : 0) + kReplyMarginSeconds;
    return t > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(t);
}

// One request as run_request needs it, for both public entries. nonblocking_byte keeps the
// caller's value for the message spec, while nonblocking is true for exactly 1: a value of 2 is
// passed on as 2 but runs as a blocking exchange. node is read only with key_handle set.
struct RequestCall {
    ApiRequest *req;
    uint8_t call_type;
    uint8_t nonblocking_byte;
    bool nonblocking;
    PendingCallback callback;
    void *aux;
    bool key_handle;
    uint8_t node;
};

// Copies the output pointers and sizes out of the request, so the answer can be scattered later
// without the ApiRequest. The output buffers themselves are not copied and must stay valid until
// the record completes. Returns null when allocation fails; the caller then still owns the
// message.
PendingRequest *new_pending(const RequestCall &call, uint32_t id) {
    auto *p = static_cast<PendingRequest *>(std::calloc(1, sizeof(PendingRequest)));
    if (!p) {
        std::printf(call.key_handle
                        ? "zt4k_calloc failed: size %ld :couldn't store non-blocking req status\n"
                        : "zt4k_calloc failed:size %ld :couldn't storenon-blocking req status\n",
                    static_cast<long>(sizeof(PendingRequest)));
        return nullptr;
    }
    const ApiRequest *req = call.req;
    p->id = id;
    p->status = ZYM2_ERR_REQUEST_PENDING;
    // Capped because asked_len and the scattering of the answer walk the copied arrays up to
    // n_out.
    p->n_out = req->n_out > ZYM2_MAX_BUFFERS ? ZYM2_MAX_BUFFERS : req->n_out;
    std::memcpy(p->out_size, req->out_size, sizeof p->out_size);
    std::memcpy(p->out_ptr, req->out_ptr, sizeof p->out_ptr);
    p->aux = call.aux;
    p->callback = call.callback;
    return p;
}

void take_reply(ThreadConn *c, const RequestCall &call, const ReceivedMsg &m) {
    ApiRequest *req = call.req;
    if (call.key_handle) {
        zym2_apply_key_handle_reply(req, &m.header, m.payload, m.payload_len);
        return;
    }
    zym2_apply_reply(req, &m.header, m.payload, m.payload_len);
    // A successful management reply to opcode 146 changes the connection's unique info.
    // with_connection sees the difference afterwards and publishes it to the process.
    if (m.header.msg_type == MSG_CLASS_MGMT && req->opcode == 146 && m.header.status == 0) {
        c->cli_unique = ClientUniqueInfo{m.header.cli_unique_id, m.header.cli_unique_value};
        c->is_master = 1;
    }
}

// Serializes, records, sends and, for a blocking call, waits. The id is only read at first and is
// advanced once serialization and allocation have succeeded, so those failures use up no id.
StatusCode run_request(ThreadConn *c, const RequestCall &call) {
    ApiRequest *req = call.req;
    SerializeSpec spec = call.key_handle
                             ? zym2_spec_key_handle(call.node, &c->cli_unique, req)
                             : zym2_spec_client_request(call.call_type, call.nonblocking_byte,
                                                        &c->cli_unique, req, call.aux);
    // Ids still held by a record, abandoned ones included, are passed over; otherwise a late
    // answer could be taken for this request's.
    if (call.nonblocking) skip_held_nonblocking_ids(c);
    spec.req_id = call.nonblocking ? c->nonblocking_id : c->blocking_id;
    uint8_t *msg = nullptr;
    size_t len = 0;
    StatusCode rc = zym2_serialize_request(req, &spec, &msg, &len);
    if (rc != ZYM2_SUCCESS) return rc;

    PendingRequest *p = nullptr;
    uint32_t id;
    if (call.nonblocking) {
        p = new_pending(call, spec.req_id);
        if (!p) {
            free_wiped(msg, len);
            return ZYM2_ERR_NO_MEMORY;
        }
        id = next_nonblocking_id(c);
        // Listed before the send and taken out again if the send fails, so no record is left
        // waiting for an answer to a message that did not go out.
        pending_append(c, p);
    } else {
        id = next_blocking_id(c);
    }

    uint32_t limit = request_limit(req, call.key_handle ? nullptr : call.aux);
    // The expected reply length is read from the message header, so this must come before
    // free_wiped.
    Awaited w{id, zym2_reply_payload_len(reinterpret_cast<const DaemonMsgHeader *>(msg))};
    rc = send_message(c, msg, len, limit);
    free_wiped(msg, len);
    if (rc != ZYM2_SUCCESS) {
        if (p) {
            pending_remove(c, p);
            std::free(p);
        }
        return rc;
    }
    // Success here means only that the message was sent. The outcome comes later through a poll or
    // collect with this req_id.
    if (call.nonblocking) {
        req->req_id = id;
        req->status = ZYM2_ERR_REQUEST_PENDING;
        return ZYM2_SUCCESS;
    }
    ReceivedMsg m;
    rc = socket_recv(c, w, limit, false, &m);
    if (rc != ZYM2_SUCCESS) {
        std::printf("Error Receiving the Message from Daemon");
        return rc;
    }
    take_reply(c, call, m);
    release_payload(m);
    return ZYM2_SUCCESS;
}

// Unlinks the record before the callback and frees it after, so the callback may read p but must
// not keep it. entry is null when a poll completes the request.
void complete(ThreadConn *c, PendingRequest *p, ResultEntry *entry) {
    pending_remove(c, p);
    if (p->callback) p->callback(p, entry);
    std::free(p);
}

// The payload length a non-blocking request asked for.
uint32_t asked_len(const PendingRequest *p) {
    // Output sizes 16 and 256 give 272; socket_recv then accepts a payload of at most 272 bytes
    // plus one header.
    uint64_t sum = 0;
    for (uint16_t i = 0; i < p->n_out; ++i) sum += p->out_size[i];
    return static_cast<uint32_t>(sum);  // as the request announced it
}

StatusCode run_poll(ThreadConn *c, PollBlock *b) {
    PendingRequest *p = pending_find_live(c, b->request_id);
    if (!p) {
        std::printf("Invalid Request ID : %d\n", static_cast<int>(b->request_id));
        return ZYM2_ERR_INVALID_REQ_ID;
    }
    // The answer arrived during another exchange and is already in the caller's buffers, so the
    // socket is not read.
    if (p->status != ZYM2_ERR_REQUEST_PENDING) {
        b->status = p->status;
        complete(c, p, nullptr);
        return ZYM2_SUCCESS;
    }
    ReceivedMsg m;
    Awaited w{b->request_id, asked_len(p)};
    w.nonblocking = 1;  // as answers stored in the record during other exchanges
    StatusCode rc = socket_recv(c, w, 0, true, &m);
    if (rc == ZYM2_SUCCESS) {
        b->status = m.header.status;
        bool with_payload = m.payload != nullptr;
        if (with_payload) pending_store_answer(p, m.header, m.payload, m.payload_len);
        release_payload(m);
        complete(c, p, nullptr);
        // With a payload, the daemon's status is reported only in b->status; without one it is
        // also the return value.
        return with_payload ? StatusCode{ZYM2_SUCCESS} : b->status;
    }
    if (rc == ZYM2_ERR_RECV_TIMEOUT && p->status != ZYM2_ERR_REQUEST_PENDING) {
        // Its answer finished arriving as the rest of an earlier cut message.
        b->status = p->status;
        complete(c, p, nullptr);
        return ZYM2_SUCCESS;
    }
    // A time-out just means no answer yet: the poll succeeds, the status says pending and the
    // record stays listed. Other receive errors are returned.
    b->status = ZYM2_ERR_REQUEST_PENDING;
    return rc == ZYM2_ERR_RECV_TIMEOUT ? StatusCode{ZYM2_SUCCESS} : rc;
}

StatusCode run_collect(ThreadConn *c, CollectBlock *b) {
    ReceivedMsg m;
    // No request has the id 0xFFFFFFFF: this stores whatever has arrived.
    StatusCode rc = socket_recv(c, Awaited{0xFFFFFFFFu}, 0, true, &m);
    if (rc == ZYM2_SUCCESS) release_payload(m);
    if (rc == ZYM2_ERR_RECV_TIMEOUT) rc = ZYM2_SUCCESS;
    b->completed = 0;
    // Runs even after a receive error, so answers stored earlier are still handed out. With one
    // succeeded, one failed and one pending entry, completed becomes 1, two records are freed and
    // the third stays. An id listed twice is found only the first time once it has completed, and
    // the second entry is left untouched.
    for (uint32_t i = 0; i < b->count; ++i) {
        ResultEntry *e = &b->entries[i];
        PendingRequest *p = pending_find_live(c, e->request_id);
        if (!p) {
            std::printf("Invalid Request ID : %d\n", static_cast<int>(e->request_id));
            continue;
        }
        e->status = p->status;
        if (p->status == ZYM2_SUCCESS) ++b->completed;
        if (p->status != ZYM2_ERR_REQUEST_PENDING) complete(c, p, e);
    }
    return rc;
}

}  // namespace

extern "C" StatusCode client_send(void *block, uint32_t call_type, uint32_t nonblocking,
                                  PendingCallback callback, void *aux) {
    CallKind kind = kind_of(call_type);
    if (kind == CallKind::Refused) return ZYM2_ERR_INVALID_OPERATION;
    // Only the connection check works without a block, since it reads nothing but the descriptor.
    if (!block && kind != CallKind::Check) return ZYM2_ERR_INVALID_INPUT;
    if (kind == CallKind::Service) {
        StatusCode rc = check_service_args(call_type, aux);
        if (rc != ZYM2_SUCCESS) return rc;
    }
    if (kind == CallKind::Collect) {
        auto *b = static_cast<CollectBlock *>(block);
        if (b->count && !b->entries) return ZYM2_ERR_INVALID_INPUT;
    }
    return with_connection(true, [&](ThreadConn *c) -> StatusCode {
        switch (kind) {
            case CallKind::Request: {
                RequestCall call{static_cast<ApiRequest *>(block),
                                 static_cast<uint8_t>(call_type),
                                 static_cast<uint8_t>(nonblocking),
                                 nonblocking == 1,
                                 callback,
                                 aux,
                                 false,
                                 0};
                return run_request(c, call);
            }
            case CallKind::Poll:
                return run_poll(c, static_cast<PollBlock *>(block));
            case CallKind::Collect:
                return run_collect(c, static_cast<CollectBlock *>(block));
            case CallKind::Check:
                return c->fd == -1 ? ZYM2_ERR_DAEMON_CONN : ZYM2_SUCCESS;
            // Only Service reaches this branch, as Refused has already returned.
            default:
                return run_service(c, call_type, nonblocking, block, aux);
        }
    });
}

// Has no callback or aux, so a non-blocking request is finished by poll or collect. Unique info is
// not published, because take_reply leaves it unchanged for key-handle replies.
extern "C" StatusCode client_send_key_handle(ApiRequest *req, uint8_t node, void *) {
    bool nonblocking = req->nonblocking == 1;
    RequestCall call{req,         CALL_REQUEST, static_cast<uint8_t>(req->nonblocking),
                     nonblocking, nullptr,      nullptr,
                     true,        node};
    return with_connection(false, [&](ThreadConn *c) { return run_request(c, call); });
}
