// The transport's own messages: version exchange, cluster error
// information, the daemon (A2D) services, health dump, two-byte query and
// query. One row per service: how its header-only or short message is
// built and how its answer reaches the caller's block. Runs under the
// connection's mutex.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "client_transport.h"
#include "msg_codec.h"
#include "socket_io.h"

namespace {

// Exchanges one small message with the daemon for each service. run_service() finds the table row
// for the call type, fills the common header fields, lets the row's build function add its own,
// sends the message and waits, then has the row's take function copy the answer into the caller's
// block. check_service_args() must have accepted the same arguments first, because run_service()
// uses the row without testing it. A new service needs a build and a take function and a row in
// kServices.
constexpr uint16_t kServiceOpcode = 0xFF;
// The audit record is the largest body sent; besides it only the version message has one, with 8
// bytes. A service with a longer body has to raise this, since the builders copy without a check.
constexpr uint32_t kBodyMax = sizeof(AuditUddRecord);

struct ServiceMsg {
    DaemonMsgHeader h{};
    uint8_t body[kBodyMax] = {};
    uint16_t body_len = 0;
    bool own_id = true;  // false: req_id names an earlier request
};

struct ServiceRow {
    uint32_t call_type;
    uint32_t sub_operation;  // A2D rows only
    void (*build)(ServiceMsg &m, void *block, void *aux);
    StatusCode (*take)(void *block, const ReceivedMsg &r);
};

// Copies the shorter of the payload and the block, so a short reply leaves the rest of the block
// as it was, and a missing one leaves all of it.
void copy_at_most(void *to, const ReceivedMsg &r, uint32_t size) {
    if (r.payload) std::memcpy(to, r.payload, r.payload_len < size ? r.payload_len : size);
}

// An A2D reply must be exactly `size` bytes.
StatusCode take_exact(void *block, const ReceivedMsg &r, uint32_t size, const char *empty_text,
                      const char *invalid_text) {
    if (!r.payload) {
        std::printf("%s", empty_text);
        return ZYM2_ERR_INVALID_MSG;
    }
    // Shorter and longer replies are both refused before the copy, so the caller's block is either
    // filled whole or not touched.
    if (r.payload_len != size) {
        std::printf("%s", invalid_text);
        return ZYM2_ERR_INVALID_MSG;
    }
    std::memcpy(block, r.payload, size);
    return r.header.status;
}

void build_version(ServiceMsg &m, void *, void *) {
    // Four version bytes followed by four zeros; the reply asked for has the same 8 bytes.
    static const uint8_t kVersion[8] = {ZYM2_SDK_VERSION_MAJOR, ZYM2_SDK_VERSION_MINOR,
                                        ZYM2_SDK_VERSION_BUILD, ZYM2_SDK_VERSION_PATCH, 0};
    m.h.msg_type = MSG_CLASS_DAEMON;
    m.h.out_len = 8;
    std::memcpy(m.body, kVersion, sizeof kVersion);
    m.body_len = sizeof kVersion;
}

StatusCode take_version(void *block, const ReceivedMsg &r) {
    copy_at_most(block, r, 8);
    return r.header.status;
}

void build_cluster_error(ServiceMsg &m, void *block, void *) {
    m.h.msg_type = MSG_CLASS_DAEMON;
    m.h.out_len = sizeof(ClusterErrorBlock::nodes);
    // Names the earlier request whose node errors are wanted. With own_id false, run_service()
    // doesn't replace it by a fresh id.
    m.h.req_id = static_cast<ClusterErrorBlock *>(block)->request_id;
    // Overrides the caller's choice, which run_service() has already put in the header.
    m.h.nonblocking = 0;
    m.own_id = false;
}

// The daemon's status goes into the block while the function itself returns success, so callers
// have to read b->status to see how the query went.
StatusCode take_cluster_error(void *block, const ReceivedMsg &r) {
    auto *b = static_cast<ClusterErrorBlock *>(block);
    if (r.payload) {
        copy_at_most(b->nodes, r, sizeof b->nodes);
    } else {
        std::printf("\n\tReceived empty cluster error info from the daemon");
        std::printf("\n\tMight not be a cluster operation");
        // Marks every node entry with 0xFF bytes when there is no information, so that old
        // contents of the block aren't taken for an answer.
        std::memset(b->nodes, 0xFF, sizeof b->nodes);
    }
    b->status = r.header.status;
    return ZYM2_SUCCESS;
}

void build_get_audit(ServiceMsg &m, void *, void *) {
    m.h.msg_type = MSG_CLASS_DAEMON;
    m.h.out_len = sizeof(AuditUddRecord);
}

StatusCode take_get_audit(void *block, const ReceivedMsg &r) {
    copy_at_most(block, r, sizeof(AuditUddRecord));
    return r.header.status;
}

void build_set_audit(ServiceMsg &m, void *block, void *) {
    m.h.msg_type = MSG_CLASS_DAEMON;
    std::memcpy(m.body, block, sizeof(AuditUddRecord));
    m.body_len = sizeof(AuditUddRecord);
}

StatusCode take_status(void *, const ReceivedMsg &r) {
    return r.header.status;
}

void build_pek(ServiceMsg &m, void *, void *) {
    m.h.msg_type = MSG_CLASS_DAEMON;
    m.h.out_len = 32;
}

StatusCode take_pek(void *block, const ReceivedMsg &r) {
    return take_exact(block, r, 32, "\n\tReceived empty response from the daemon ",
                      "\n\tReceived invalid response ");
}

void build_server_list(ServiceMsg &m, void *, void *) {
    m.h.msg_type = MSG_CLASS_DAEMON;
    m.h.out_len = sizeof(ClusterServerList);
}

StatusCode take_server_list(void *block, const ReceivedMsg &r) {
    return take_exact(block, r, sizeof(ClusterServerList),
                      "Received empty response from the daemon", "Received invalid response");
}

void build_health(ServiceMsg &m, void *, void *) {
    m.h.msg_type = MSG_CLASS_MGMT;
    m.h.out_len = 72;
}

// A missing payload is reported on the console only: the result is still success and the block is
// left unchanged.
StatusCode take_health(void *block, const ReceivedMsg &r) {
    if (!r.payload) std::printf("\nReceived empty response from the daemon ");
    copy_at_most(block, r, 72);
    return ZYM2_SUCCESS;
}

void build_two_byte(ServiceMsg &m, void *, void *) {
    m.h.msg_type = MSG_CLASS_MGMT;
    m.h.out_len = 2;
}

StatusCode take_two_byte(void *block, const ReceivedMsg &r) {
    copy_at_most(block, r, 2);
    return ZYM2_SUCCESS;
}

void build_query(ServiceMsg &m, void *, void *aux) {
    // aux points to an int here, which is cut to its low byte and chooses the message class: 258
    // would travel as 2.
    m.h.msg_type = static_cast<uint8_t>(*static_cast<const int *>(aux));
}

StatusCode take_nothing(void *, const ReceivedMsg &) {
    return ZYM2_SUCCESS;
}

constexpr ServiceRow kServices[] = {
    {CALL_HEALTH_DUMP, 0, build_health, take_health},
    {CALL_TWO_BYTE_QUERY, 0, build_two_byte, take_two_byte},
    {CALL_QUERY, 0, build_query, take_nothing},
    {CALL_CLUSTER_ERROR, 0, build_cluster_error, take_cluster_error},
    {CALL_A2D_SERVICE, 0, build_get_audit, take_get_audit},
    {CALL_A2D_SERVICE, 1, build_set_audit, take_status},
    {CALL_A2D_SERVICE, 2, build_pek, take_pek},
    {CALL_A2D_SERVICE, 3, build_server_list, take_server_list},
    {CALL_VERSION, 0, build_version, take_version},
};

// Matches on call type and sub-operation. The second is read from aux for A2D calls only and is 0
// otherwise, as in the other rows of the table. For A2D calls aux must not be null.
const ServiceRow *find_row(uint32_t call_type, const void *aux) {
    uint32_t sub = 0;
    if (call_type == CALL_A2D_SERVICE) std::memcpy(&sub, aux, sizeof sub);
    for (const ServiceRow &row : kServices)
        if (row.call_type == call_type && row.sub_operation == sub) return &row;
    return nullptr;
}

}  // namespace

// The null test has to come first, since find_row() reads aux for A2D calls. An A2D sub-operation
// above 3 has no row and gives ZYM2_ERR_INVALID_OPERATION.
StatusCode check_service_args(uint32_t call_type, const void *aux) {
    if ((call_type == CALL_A2D_SERVICE || call_type == CALL_QUERY) && !aux) {
        std::printf("Error: invalid argument passed");
        return ZYM2_ERR_INVALID_MSG;
    }
    return find_row(call_type, aux) ? ZYM2_SUCCESS : ZYM2_ERR_INVALID_OPERATION;
}

StatusCode run_service(ThreadConn *c, uint32_t call_type, uint32_t nonblocking, void *block,
                       void *aux) {
    const ServiceRow *row = find_row(call_type, aux);
    ServiceMsg m;
    m.h.opcode =
        call_type == CALL_A2D_SERVICE ? static_cast<uint16_t>(row->sub_operation) : kServiceOpcode;
    m.h.operation = static_cast<uint8_t>(call_type);
    m.h.nonblocking = static_cast<uint8_t>(nonblocking);
    // Runs after the common fields are set, so that a builder can override them, and before in_len
    // is filled, because the builder decides the body length.
    row->build(m, block, aux);
    if (m.own_id) m.h.req_id = next_blocking_id(c);
    m.h.in_len = m.body_len;
    m.h.cli_unique_id = c->cli_unique.id;
    m.h.cli_unique_value = c->cli_unique.value;

    uint8_t msg[DAEMON_MSG_HEADER_SIZE + kBodyMax];
    std::memcpy(msg, &m.h, DAEMON_MSG_HEADER_SIZE);
    // Only body_len bytes follow the header and are sent; a service without a body sends the
    // header alone.
    std::memcpy(msg + DAEMON_MSG_HEADER_SIZE, m.body, m.body_len);
    StatusCode rc = send_message(c, msg, DAEMON_MSG_HEADER_SIZE + m.body_len, kServiceWaitSeconds);
    if (rc != ZYM2_SUCCESS) return rc;
    // The cluster error query reuses an earlier request's id: only the
    // service's own answer (same class and call type) is taken.
    Awaited w{m.h.req_id, zym2_reply_payload_len(&m.h), m.h.msg_type, m.h.operation};
    ReceivedMsg r;
    rc = socket_recv(c, w, kServiceWaitSeconds, false, &r);
    if (rc != ZYM2_SUCCESS) {
        std::printf("Error Receiving the Message from Daemon");
        return rc;
    }
    // take must copy what it needs out of the payload, because the payload is released right
    // after.
    rc = row->take(block, r);
    release_payload(r);
    return rc;
}
