// Routing one application request to one server (see request_routing.h).
#include "request_routing.h"

#include <event2/buffer.h>

#include <cstdlib>
#include <cstring>

#include "always_auth.h"
#include "app_intake.h"
#include "byte_order.h"
#include "clock.h"
#include "connection.h"
#include "crypto_ctx.h"
#include "daemon_conf.h"
#include "daemon_globals.h"
#include "daemon_requests.h"
#include "des3_mitigation.h"
#include "e2e_handle.h"
#include "ha_hooks.h"
#include "loadbalancer.h"
#include "log.h"
#include "mxn_tokens.h"
#include "pending_reqs.h"
#include "rsrc_status.h"
#include "server_ctx.h"
#include "sess_keys.h"
#include "zym2_status.h"

namespace {

// These values go back to the application as refusals. A request that ends without a server and
// without a more exact status gets kNoServer, while a failure after routing gets kMalformed.
constexpr uint32_t kNotSingleNode = 0x40000055;
constexpr uint32_t kMalformed = 0x4000004c;
constexpr uint32_t kNoServer = 173;
constexpr uint32_t kNoEntry = 0x4000004a;
constexpr int kChoiceBudget = 32;

// memcpy copes with a field that is not aligned in the request buffer. The value is taken in host
// byte order, unlike the handles inside the input data, which are read with get_be64.
uint64_t host64_at(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

/* What the choice learned on its way: the status to answer with when no
 * server is found, the fixed node and the context a free took out. */
struct Route {
    // Zero means "not refused". send_to_server goes on to pick a connection only while this is 0,
    // so a rule that returns false must set it first.
    uint32_t status = 0;
    // Below zero means no resource has tied the request to a node yet, and the balanced choice may
    // then pick the server.
    int32_t node = -1;
    // Set once the context has left the session tree, so that a later failure knows it has
    // something to put back.
    bool removed_ctx = false;
    // The handle as the application sent it. It has to be kept here because the copy in the
    // request body is overwritten, while the session tree is searched with this form.
    uint64_t ctx_handle = 0;
    uint64_t key_handle = 0;
    bool des3 = false;
};

// Consulted for message type 'V' only; the same numbers under another type are balanced as usual.
bool is_preferred_opcode(uint16_t op) {
    switch (op) {
        case 13:
        case 14:
        case 22:
        case 148:
        case 162:
        case 191:
        case 205:
        case 218:
        case 220:
        case 222:
        case 253:
            return true;
        default:
            return false;
    }
}

// Mode for the least-loaded search made in place of the preferred server. Of the eleven preferred
// opcodes, five use 4 and the other six use 2.
int leastload_mode(uint16_t op) {
    return (op == 13 || op == 14 || op == 148 || op == 162 || op == 253) ? 4 : 2;
}

// Takes bits 14 to 23 of the session handle, giving 0 to 1023. For example, 0xC001 >> 14 is 3. It
// works on the application's handle, so it must run before the header gets the server's one.
uint32_t app_index(const DaemonMsgHeader &h) {
    return (h.sess_handle >> 14) & 0x3FF;
}

// Logs and stores the status only; the caller still has to return false itself.
void single_node_refusal(uint32_t *status, uint32_t value, int node) {
    LOG_ERR("Operation cannot be completed using resources available  in a single node (%d)", node);
    *status = value;
}

/* Step 2: the node of the resources the request names; false with
 * route->status on a refusal. */
bool is_op_possible_on_single_node(Connection *conn, uint8_t *body, uint32_t in_len,
                                   DaemonMsgHeader &h, Route *route) {
    if (!conn) {
        LOG_ERR("Invalid client connection ");
        route->status = kMalformed;
        return false;
    }
    // The fixed request part must be complete before the context and key handle are read from
    // their offsets in it.
    if (in_len < HSM_REQ_PART_SIZE) {
        LOG_ERR("Invalid request for E2E from applications");
        route->status = kNoServer;
        return false;
    }
    uint64_t ctx = host64_at(body + offsetof(HsmReqPart, context));
    const uint64_t key = host64_at(body + offsetof(HsmReqPart, key_handle));
    route->key_handle = key;
    // This request can carry a second context and a wrapping key in its input data, so it is
    // examined further even when its first context is zero.
    const bool q257 = h.msg_type == 'q' && h.opcode == 257;
    const bool wrap = h.msg_type == 'V' && is_wrap_key_cmd(h.opcode);
    // With no context and no wrapping key nothing needs to be matched here. The node stays -1 and
    // special_rules checks the key instead.
    if (ctx == 0 && !wrap && !q257) return true;
    const uint32_t bad_ctx = (h.msg_type == 'V' && h.opcode == 266) ? 129 : 168;
    int32_t node = -1;
    if (ctx != 0) {
        // The lookup works on a copy through a pointer, so ctx keeps the application's form for
        // the log and for route->ctx_handle.
        uint64_t plain_ctx = ctx;
        node = get_nodeid_by_ctx_handle(&plain_ctx, &h);
        if (node < 0) {
            LOG_ERR("Invalid context handle[%lx] for opcode:0x%x", static_cast<unsigned long>(ctx),
                    h.opcode);
            route->status = bad_ctx;
            return false;
        }
        route->ctx_handle = ctx;
        // The HSM knows its handle without the daemon's node byte.
        memcpy(body + offsetof(HsmReqPart, context), &plain_ctx, sizeof plain_ctx);
    }
    if (q257) {
        if (validate_request_from_app(body, in_len, 64) < 0) {
            LOG_ERR_AS("get_ctx_handle_from_req", "Invalid input");
        } else {
            // The second context is the last 8 of the 64 input bytes just validated, at offsets 56
            // to 63.
            uint8_t *second = const_cast<uint8_t *>(request_input_data(body)) + 56;
            // The full handle must be read before the next line clears its top byte. Bytes 03 00
            // 00 00 00 00 00 07 give 0x0300000000000007 for the node lookup, and the request goes
            // on with 7.
            uint64_t ctx2 = get_be64(second);
            second[0] = 0;  // the node byte of the stored form
            if (ctx2 != 0) {
                uint64_t plain2 = ctx2;
                int32_t node2 = get_nodeid_by_ctx_handle(&plain2, &h);
                if (node2 < 0) {
                    LOG_ERR("Invalid context handle[%lx] for opcode:0x%x",
                            static_cast<unsigned long>(ctx2), h.opcode);
                    route->status = bad_ctx;
                    return false;
                }
                // Both contexts have to live on one server. If the first was zero, node is still
                // -1 and the second alone decides.
                if (node >= 0 && node2 != node) {
                    single_node_refusal(&route->status, kNotSingleNode, node2);
                    return false;
                }
                node = node2;
            }
        }
    }
    // Wrapping key.
    uint32_t wrap_node = 0;
    bool wrap_is_session = false;
    uint64_t wrap_key = 0;
    if (wrap || q257) {
        if (validate_request_from_app(body, in_len, q257 ? 64 : 40) < 0) {
            LOG_ERR_AS("get_key_handle_from_req", "Invalid input");
        } else {
            // The wrapping key is big-endian, at offset 40 for the 'q' request and 24 for the wrap
            // commands. The lengths validated above, 64 and 40, cover its 8 bytes in either case.
            wrap_key = get_be64(request_input_data(body) + (q257 ? 40 : 24));
            int r = is_session_key_op(&h, wrap_key, &wrap_node);
            // A session key exists on one node, so it must agree with the node of the contexts.
            // SESS_KEY_NONE sets no limit here, and the remaining results refuse the request.
            if (r == SESS_KEY_OWN) {
                if (node >= 0 && static_cast<int32_t>(wrap_node) != node) {
                    single_node_refusal(&route->status, kNotSingleNode, static_cast<int>(wrap_node));
                    return false;
                }
                // Remembered separately from node, because the request's own key must be compared
                // with this node even when no context has fixed one.
                wrap_is_session = true;
            } else if (r == SESS_KEY_LOOKUP_ERROR) {
                LOG_ERR("Failed to check key %lu status", static_cast<unsigned long>(wrap_key));
                route->status = kNoServer;
                return false;
            } else if (r != SESS_KEY_NONE) {
                LOG_ERR("No permission to access key %lu, ret : %d",
                        static_cast<unsigned long>(wrap_key), r);
                route->status = 198;
                return false;
            }
        }
    }
    // The request's own key follows the same rule and must also match the wrapping key's node.
    // With the wrapping key on node 2 and this key on node 3, no server could do the work and the
    // request is refused.
    if (key != 0) {
        uint32_t key_node = 0;
        int r = is_session_key_op(&h, key, &key_node);
        if (r == SESS_KEY_OWN) {
            if ((node >= 0 && static_cast<int32_t>(key_node) != node) ||
                (wrap_is_session && key_node != wrap_node)) {
                single_node_refusal(&route->status, kNotSingleNode, static_cast<int>(key_node));
                return false;
            }
            node = static_cast<int32_t>(key_node);
        } else if (r == SESS_KEY_LOOKUP_ERROR) {
            LOG_ERR("Failed to check key %lu status", static_cast<unsigned long>(key));
            route->status = kNoServer;
            return false;
        } else if (r != SESS_KEY_NONE) {
            LOG_ERR("No permission to access key %lu, ret : %d", static_cast<unsigned long>(key),
                    r);
            route->status = 198;
            return false;
        }
    }
    // Reached with node still unset when there was no context and the request's key is not a
    // session key; the wrapping key's node then decides.
    if (node < 0 && wrap_is_session) node = static_cast<int32_t>(wrap_node);
    // Approved tokens.
    int32_t nodes[MXN_MAX_NODES];
    // Unused slots must hold a value that no real node has, or the search below could find a match
    // in a slot that was never filled.
    for (int32_t &n : nodes) n = -1;
    // The result 3 means that no single node serves both keys, and 1 means that nodes holds the
    // permitted ones. Other results leave the node as it is.
    int m = get_mxn_server_list(wrap_key, q257 ? 5 : 6, key, q257 ? 5 : 6, nodes, h.msg_type);
    if (m == 3) {
        single_node_refusal(&route->status, kNotSingleNode, node);
        return false;
    }
    if (m == 1) {
        // Without a fixed node the first listed one is taken; otherwise the fixed node has to be
        // on the list. With nodes 1 and 4 listed and node 2 fixed, the request is refused.
        if (node < 0) {
            node = nodes[0];
        } else {
            if (verify_opcode_for_sign_decrypt(&h, body)) {
                // A copy is passed so that the check cannot move the request off the node its
                // contexts or keys have fixed. Only the result 2, authorization missing, matters
                // here.
                int32_t auth_node = node;
                if (get_always_auth_node_of_app(static_cast<uint16_t>(app_index(h)), &auth_node,
                                                key) == 2) {
                    LOG_INF("User authorization is required for key handle[%lu]",
                            static_cast<unsigned long>(key));
                    route->status = 536;
                    return false;
                }
            }
            bool listed = false;
            for (int32_t n : nodes) listed = listed || n == node;
            if (!listed) {
                single_node_refusal(&route->status, kNotSingleNode, node);
                return false;
            }
        }
    }
    route->node = node;
    return true;
}

/* Step 3: the daemon's special rules; false with route->status. */
bool special_rules(DaemonMsgHeader &h, const uint8_t *body, uint32_t in_len, Route *route) {
    // Runs only when the resource check has left the node open. A request too short for the fixed
    // part counts as having key handle 0.
    const uint64_t key =
        in_len >= HSM_REQ_PART_SIZE ? host64_at(body + offsetof(HsmReqPart, key_handle)) : 0;
    route->key_handle = key;
    route->des3 = conf.enable_3des_key_reuse && is_3des_key_operation(h.opcode, h.msg_type);
    uint32_t key_node = 0;
    int r = is_session_key_op(&h, key, &key_node);
    if (r == SESS_KEY_OWN) {
        // A session key cannot be moved to another server, so while mitigation runs on its node
        // the request is refused. The status depends on whether the caller is non-blocking: 153 if
        // so, 0x4000005a if not.
        if (route->des3 && is_3des_key_usage_miti_inprogress(key, key_node)) {
            LOG_ERR("3des key usage mitigation in progress");
            route->status = h.nonblocking == 1 ? 153 : 0x4000005a;
            return false;
        }
        route->node = static_cast<int32_t>(key_node);
    } else if (r == SESS_KEY_LOOKUP_ERROR) {
        LOG_ERR("Failed to check key %lu status", static_cast<unsigned long>(key));
        route->status = kNoServer;
        return false;
    } else if (r != SESS_KEY_NONE) {
        LOG_ERR("No permission to access key %lu, ret : %d", static_cast<unsigned long>(key), r);
        route->status = 198;
        return false;
    }
    // A key that needs authorization for each use works only where the application has given it.
    // The result 1 names that node, and 2 means it still has to be given.
    if (route->node < 0 && verify_opcode_for_sign_decrypt(&h, body)) {
        int32_t auth_node = -1;
        int a = get_always_auth_node_of_app(static_cast<uint16_t>(app_index(h)), &auth_node, key);
        if (a == 1) {
            route->node = auth_node;
        } else if (a == 2) {
            LOG_INF("User authorization is required for key handle[%lu]",
                    static_cast<unsigned long>(key));
            route->status = 536;
            return false;
        }
    }
    // Taken before the token lookup on purpose: a node found through a token does not count as
    // fixed, so a 3DES request routed that way still gets the 0x10 flag below.
    const bool fixed_before_tokens = route->node >= 0;
    if (route->node < 0 && !(h.msg_type == 'V' && (h.opcode == 19 || h.opcode == 33 ||
                                                   h.opcode == 34))) {
        const uint16_t op = h.opcode;
        // Picks the second argument of the approval lookup: 6 for these six 'V' opcodes, 5
        // otherwise.
        const bool six = h.msg_type == 'V' && (op == 18 || op == 21 || op == 27 || op == 30 ||
                                               op == 226 || op == 227);
        int32_t token_node = -1;
        if (is_mxn_key_approved(key, six ? 6 : 5, &token_node, h.msg_type) == 1 &&
            token_node >= 0)
            route->node = token_node;
    }
    // The end-to-end layer names the key to the server when no node of its
    // own was fixed for it.
    if (route->des3 && !fixed_before_tokens) h.daemon_flags |= 0x10;
    return true;
}

/* The preferred server's worker connection (or the least-loaded one). */
Connection *preferred_choice(Connection *conn, const DaemonMsgHeader &h, bool *at_once) {
    *at_once = false;
    const char *fn = "get_preferred_server";
    // Lock order is preferred_srv_lock first, then the server's mutex. State and node are copied
    // under both, so that the decisions below use one consistent pair.
    pthread_mutex_lock(&preferred_srv_lock);
    ServerCtx *s = preferred_srv;
    if (!s) {
        pthread_mutex_unlock(&preferred_srv_lock);
        LOG_ERR_AS(fn, "No preferred server found");
        return nullptr;
    }
    pthread_mutex_lock(&s->mutex);
    const uint32_t state = s->state;
    const uint32_t node = s->nodeid;
    pthread_mutex_unlock(&s->mutex);
    pthread_mutex_unlock(&preferred_srv_lock);
    // Only a server that is down is turned away here. Other states short of logged in are caught
    // by usable() in balanced_choice.
    if (state == SRV_DOWN) {
        LOG_ERR_AS(fn, "Preferred server is disconnected");
        return nullptr;
    }
    // The node indexes the weights, hence the range check. A management weight of 9 or less sends
    // the request to the least-loaded server; from 10 up it stays with the preferred one.
    if (conf.loadbalance_enable && node < MAX_CLUSTER_SERVERS) {
        uint8_t weight = wrr_get_weight(static_cast<int>(node), LB_CLASS_MGMT);
        LOG_DBG_AS(fn, "preferred server mgmt weight %u", weight);
        if (weight <= 9) {
            Connection *c =
                conn_wrr_get_leastload_server(conn, LB_CLASS_MGMT, leastload_mode(h.opcode), 0);
            if (c) {
                *at_once = true;
                // The at_once flag tells balanced_choice to accept this connection without
                // checking the server's state again.
                return c;
            }
            LOG_INF_AS(fn, "Unable to fetch least loaded server, for preferred commands.");
        }
    }
    return get_worker_connid_for_server(s, conn->worker_id);
}

// The fixed argument changes only the logging. A fixed node has no substitute, so its bad state
// ends the request and is reported, while a balanced choice simply tries again.
bool usable(ServerCtx *s, bool fixed) {
    pthread_mutex_lock(&s->mutex);
    const uint32_t state = s->state;
    pthread_mutex_unlock(&s->mutex);
    if (state == SRV_LOGGED_IN) return true;
    if (fixed)
        LOG_ERR("Node:%u [%s, %u], partition name:%s is in state :%d.", s->nodeid, s->hostname,
                get_port_number(s), s->partition_name, static_cast<int>(state));
    return false;
}

/* Step 4: one choice and at most 32 more while the choice is not usable. */
Connection *balanced_choice(Connection *conn, const DaemonMsgHeader &h, const Route &route) {
    int budget = kChoiceBudget;
    for (;;) {
        LOG_DBG("msg type 0x%x", h.msg_type);
        // Asked anew on each round, since mitigation for the key can start or end between two
        // tries.
        const bool avoid = route.des3 && check_3des_key_usage_mitigation(route.key_handle);
        Connection *c = nullptr;
        bool taken_at_once = false;
        const bool mgmt_class = h.msg_type == 'V' || h.msg_type == 'X' || h.msg_type == 'Y';
        if (!conf.loadbalance_enable || (h.msg_type == 'V' && is_preferred_opcode(h.opcode))) {
            c = preferred_choice(conn, h, &taken_at_once);
        } else if (mgmt_class) {
            c = conn_getServer_WRR(conn, LB_CLASS_MGMT);
        } else if (avoid) {
            // The complement turns the servers to exclude into the servers allowed. If bit 2 is
            // set in the exclusion, it is clear in the mask and node 2 is passed over.
            c = conn_getServer_RR(conn, ~get_3des_key_usage_servers_to_exclude(route.key_handle),
                                  LB_CLASS_CRYPTO, 0);
        } else {
            c = conn_getServer_WRR(conn, LB_CLASS_CRYPTO);
        }
        if (!c) {
            LOG_ERR("Failed to get Server connid for msg type: %x, opcode: %x", h.msg_type,
                    h.opcode);
            return nullptr;
        }
        auto *s = static_cast<ServerCtx *>(conn_getpriv(c));
        if (s && (taken_at_once || usable(s, false))) return c;
        if (budget == 0) {
            LOG_ERR("Max server selection attempts exceeded for msg type: %x, opcode: %x",
                    h.msg_type, h.opcode);
            return nullptr;
        }
        --budget;
    }
}

/* Step 1: a single-node Secure Machine request. */
Connection *sm_choice(Connection *conn, const uint8_t *body, Route *route) {
    // The body of this request starts with the cluster header: flags at offset 8, server mask at
    // 12, where bit n stands for node n. Bit 0 of the flags wins over bit 1 if both are set.
    uint32_t flags, mask;
    memcpy(&flags, body + 8, 4);
    memcpy(&mask, body + 12, 4);
    Connection *c = nullptr;
    uint32_t status = 0;
    if (conf.loadbalance_enable) {
        if (flags & 1)
            c = conn_wrr_get_leastload_server(conn, LB_CLASS_MGMT, 3, mask);
        else if (flags & 2)
            c = conn_wrr_get_leastload_server(conn, LB_CLASS_CRYPTO, 3, mask);
        else
            c = conn_getServer_RR(conn, mask, 1, 1);
    } else if (ServerCtx *s = get_first_in_list_sm_hs_done_server(&status)) {
        c = get_worker_connid_for_server(s, conn->worker_id);
    }
    if (!c) {
        LOG_ERR_AS("get_sm_server", "Failed to get Server connid for SM requests, req_flag: 0x%x",
                   flags);
        // Tells a missing handshake (619) from having no server at all. With load balancing on,
        // status is still 0 here, so the servers named in the mask decide.
        route->status = (status == 619 || !check_sm_hs_done_on_req_servers(body)) ? 619 : kNoServer;
    }
    return c;
}

/* Step 6; false on a failure. */
bool handle_opcode_specific_mods(ServerCtx *s, DaemonMsgHeader &h, uint8_t *body, uint32_t len) {
    const char *fn = "handle_opcode_specific_mods";
    if (validate_request_from_app(body, len, 0) < 0) return false;
    if (h.msg_type == 'V' && h.opcode == 162) {
        // The name field takes 16 bytes at offset 20, hence 36.
        if (validate_request_from_app(body, len, 36) < 0) return false;
        uint8_t *name = const_cast<uint8_t *>(request_input_data(body)) + 20;
        pthread_mutex_lock(&s->mutex);
        const size_t n = strnlen(s->partition_name, sizeof s->partition_name);
        // A name must leave room for its final zero: 15 characters fit and 16 are refused.
        // Clearing the field first pads shorter names with zeros.
        if (n < 16) {
            memset(name, 0, 16);
            memcpy(name, s->partition_name, n);
        }
        pthread_mutex_unlock(&s->mutex);
        if (n >= 16) {
            LOG_ERR_AS(fn, "Failed to copy partition name to request");
            return false;
        }
    } else if (h.msg_type == 'r') {
        // The cookie is written from offset 64, so 96 bytes of input leave 32 for it.
        if (validate_request_from_app(body, len, 96) < 0) return false;
        copy_sm_cookie_to_req(s, const_cast<uint8_t *>(request_input_data(body)));
    }
    return true;
}

/* A context a failed free took out of its session goes back. */
void put_ctx_back(const DaemonMsgHeader &hdr, uint64_t ctx_handle, uint32_t node) {
    const char *fn = "handle_send_failure";
    timespec now{};
    // The context goes back with a fresh time stamp. Without this step the application would lose
    // its handle although the request to free it was never sent.
    if (aw_clock_monotonic(&now) != 0) {
        LOG_ERR_AS(fn, "Failed to get time");
        return;
    }
    uint64_t ctx = ctx_handle;
    if (insert_ctx_into_session_tree(&hdr, &ctx, node, &now) != 0)
        LOG_ERR_AS(fn, "Failed to add context handle[0x%lx] to app[0x%x]",
                   static_cast<unsigned long>(ctx_handle), app_index(hdr));
}

/* Removes the entry of a request that was not sent. False when it was gone:
 * the lost server's walk has answered the request and freed the entry with
 * the copy it kept; what it did not keep is freed here. */
bool take_back_entry(ServerCtx *server, const DaemonMsgHeader &hdr, bool kept, uint8_t *message) {
    Connection *ignored = nullptr;
    // Works on a copy so that the removal cannot change the header, which the caller still needs
    // for its answer.
    DaemonMsgHeader dq = hdr;
    // A result of -1 means the entry is already gone. The caller must then return at once, without
    // a second answer and without touching message again.
    if (deqPendingReq(server, &dq, 0, &ignored) != -1) return true;
    LOG_ERR("Request to lost server already answered for opcode 0x%x", hdr.opcode);
    if (!kept) free(message);
    return false;
}

}  // namespace

bool is_wrap_key_cmd(uint16_t opcode) {
    return opcode == 26 || opcode == 225;
}

// The caller must hold the server's mutex, and sm_request must have room for the cookie after its
// first 64 bytes.
void copy_sm_cookie_to_req_nolock(ServerCtx *server, uint8_t *sm_request) {
    memcpy(sm_request + 64, server->sm_cookie, sizeof server->sm_cookie);
}

void copy_sm_cookie_to_req(ServerCtx *server, uint8_t *sm_request) {
    pthread_mutex_lock(&server->mutex);
    copy_sm_cookie_to_req_nolock(server, sm_request);
    pthread_mutex_unlock(&server->mutex);
}

// Writes *status only when some server is logged in but none has finished the handshake, so the
// caller must set it beforehand. Returns null with *status untouched when no server is logged in.
ServerCtx *get_first_in_list_sm_hs_done_server(uint32_t *status) {
    ServerCtx *found = nullptr;
    bool some_usable = false;
    // The cluster list lock is taken before each server's mutex; new code must keep this order to
    // avoid a deadlock.
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it && !found; it = it->next) {
        ServerCtx *s = server_of(it);
        pthread_mutex_lock(&s->mutex);
        if (s->state == SRV_LOGGED_IN) {
            some_usable = true;
            if (s->sm_hs_state == 2) found = s;
        }
        pthread_mutex_unlock(&s->mutex);
    }
    pthread_mutex_unlock(&clust_srv_lock);
    if (!found && some_usable) {
        LOG_ERR("SM handshake not completed on any valid server");
        if (status) *status = 619;
    }
    return found;
}

// One named server with a finished handshake is enough. Also returns true when no named server is
// logged in, since the handshake is then not the reason for the failure. With mask 6, node 1
// logged in without a handshake and node 2 down, the result is false.
bool check_sm_hs_done_on_req_servers(const uint8_t *sm_header) {
    uint32_t mask;
    memcpy(&mask, sm_header + 12, 4);
    bool some = false, done = false;
    pthread_mutex_lock(&clust_srv_lock);
    for (DListNode *it = clust_list; it && !done; it = it->next) {
        ServerCtx *s = server_of(it);
        pthread_mutex_lock(&s->mutex);
        // The range check keeps the shift defined; nodes from 32 up cannot be named in the mask.
        const bool named = s->nodeid < 32 && (mask & (1u << s->nodeid));
        if (named && s->state == SRV_LOGGED_IN) {
            some = true;
            done = s->sm_hs_state == 2;
        }
        pthread_mutex_unlock(&s->mutex);
    }
    pthread_mutex_unlock(&clust_srv_lock);
    if (some && !done) {
        LOG_ERR("SM handshake not completed on valid request servers");
        return false;
    }
    return true;
}

// Owns message on every path: it is freed here or stays with the pending entry. The header comes
// by value and is rewritten for the server as routing proceeds; in_len counts the body after the
// header.
void send_to_server(Connection *conn, uint8_t *message, uint32_t in_len, DaemonMsgHeader hdr) {
    // The retry entry of a retried request holds this same message.
    auto *retry = reinterpret_cast<ServerPendingReq *>(static_cast<uintptr_t>(hdr.cli_unique_value));
    // A request a cluster-wide operation let through (its context in
    // op_ctx) that does not go is answered here, and the operation is given
    // up: it must not answer again from its time-out or a server loss.
    auto refuse = [&](uint32_t status) {
        if (hdr.op_ctx == 0 || ha_give_up_unanswered(hdr.op_ctx)) sendErrorToApp(conn, &hdr, status);
    };
    auto release = [&]() {
        // The retry entry often points to the same buffer as message, so its copy is freed
        // separately only when it differs. Otherwise one buffer would be freed twice.
        if (retry && retry->request != message) free_request_copy(retry->request);
        free(retry);
        free_request_copy(message);
        retry = nullptr;
        message = nullptr;
    };
    if (in_len == 0) {
        LOG_ERR("Invalid msg");
        sendErrorToApp(conn, &hdr, kMalformed);
        release();
        return;
    }
    uint8_t *body = message + sizeof(DaemonMsgHeader);
    Route route;
    Connection *sconn = nullptr;
    bool fixed = false;
    if (hdr.msg_type == 'r') {
        sconn = sm_choice(conn, body, &route);
    } else if (!is_op_possible_on_single_node(conn, body, in_len, hdr, &route)) {
        LOG_ERR_AS("get_server", "is_op_possible_on_single_node failed ");
    } else {
        // Special rules are tried only when contexts and keys left the node open. They may still
        // fix one, and if they do not, the request is balanced.
        if (route.node >= 0) {
            fixed = true;
        } else if (special_rules(hdr, body, in_len, &route)) {
            fixed = route.node >= 0;
        }
        if (route.status == 0) {
            if (fixed) {
                // A fixed node is never swapped for another, because the key or context exists
                // there. If its server is not logged in, the request fails.
                sconn = get_worker_connid_from_nodeid(static_cast<uint32_t>(route.node),
                                                      conn->worker_id);
                if (!sconn)
                    LOG_ERR("Failed to get Server connid for msg type: %x, opcode: %x",
                            hdr.msg_type, hdr.opcode);
                else if (!conn_getpriv(sconn) ||
                         !usable(static_cast<ServerCtx *>(conn_getpriv(sconn)), true))
                    sconn = nullptr;
            } else {
                sconn = balanced_choice(conn, hdr, route);
            }
        }
        // Done only after a server is found, so a request that finds none leaves the session's
        // contexts untouched. Opcode 2 takes the context out before the server is asked, and
        // opcode 1 goes out with a zero context.
        if (sconn && hdr.msg_type == 'Y' && route.ctx_handle != 0) {
            if (hdr.opcode == 2) {
                if (remove_ctx_from_session_tree(route.ctx_handle, &hdr) != 0) {
                    LOG_ERR("Failed to delete context handle[%lx]",
                            static_cast<unsigned long>(route.ctx_handle));
                    route.status = 168;
                    sconn = nullptr;
                } else {
                    route.removed_ctx = true;
                }
            } else if (hdr.opcode == 1) {
                memset(body + offsetof(HsmReqPart, context), 0, 8);
            }
        }
    }
    ServerCtx *server = sconn ? static_cast<ServerCtx *>(conn_getpriv(sconn)) : nullptr;
    if (!server) {
        // These two opcodes can be answered from cached information, so they do not fail for want
        // of a server.
        if (hdr.msg_type == 'V' && (hdr.opcode == 148 || hdr.opcode == 162)) {
            send_cached_info_to_app(conn, &hdr);
        } else {
            LOG_ERR("Failed to handle opcode (%0x) msg_type (%0x)", hdr.opcode, hdr.msg_type);
            refuse(route.status ? route.status : kNoServer);
        }
        release();
        return;
    }

    // Step 5: the server leg's header.
    pthread_mutex_lock(&server->mutex);
    const uint32_t server_sess = server->e2e_sess_handle;
    const uint32_t node = server->nodeid;
    pthread_mutex_unlock(&server->mutex);
    // The application's handle must be saved before the next line replaces it with the server's
    // session handle in network order.
    hdr.app_sess_handle = hdr.sess_handle;
    hdr.sess_handle = htonl(server_sess);
    LOG_DBG("Sending command (0x%02x) to server (%s) ", hdr.opcode, server->hostname);

    uint8_t *leg = body;
    uint32_t leg_len = in_len;
    if (hdr.msg_type == 'r') {
        // The cluster header only guides the routing here. It is cut off before sending, so the
        // length in the header must shrink with it.
        leg += CLUSTER_SM_HEADER_SIZE;
        leg_len -= CLUSTER_SM_HEADER_SIZE;
        hdr.in_len = static_cast<uint16_t>(leg_len);
    }
    bool failed = false;
    if (!handle_opcode_specific_mods(server, hdr, leg, leg_len)) {
        LOG_ERR("Failed to handle request mod for opcode:0x%x", hdr.opcode);
        failed = true;
    }
    // Step 7: the cluster-wide operations' say.
    if (!failed && hdr.msg_type != 'r') {
        HaEvent ev{};
        ev.header = hdr;
        uint32_t size = leg_len;
        uint32_t offset = 0;
        uint8_t *payload = get_message_from_packet(leg, &size, &hdr, &offset);
        if (!payload) {
            failed = true;
        } else {
            ev.msg = payload;
            ev.msg_size = size;
            ev.server_conn = sconn;
            int rc = wexa_op_context_sm_handler(&hdr, &ev, HA_MODE_REQUEST);
            // The handler may put another buffer into ev.msg. Only such a replacement is freed
            // here, never the payload that was passed in.
            if (ev.msg != payload) free(ev.msg);
            // With 0 or -1 the request ends here and its buffers are released. Only -2 lets it go
            // on to the server, and other values count as a failure.
            if (rc == 0 || rc == -1) {
                if (rc == 0)
                    LOG_DBG("opcode %x is handled in HA operations", hdr.opcode);
                else
                    LOG_ERR("Failed to handle HA operation ");
                release();
                return;
            }
            if (rc != -2) {
                LOG_ERR("Invalid return value from sm handler");
                failed = true;
            } else {
                LOG_DBG("preparing e2e packet for opcode %x", hdr.opcode);
            }
        }
    }
    // Step 8: record and send.
    bool kept = false;
    // Two separate facts: kept says that the entry owns message, recorded says that an entry
    // exists. The clean-up below depends on both.
    bool recorded = false;
    uint32_t e2e = 0;
    if (!failed) {
        // A request with no application connection behind it may be sent without an entry; one
        // from an application may not.
        const bool internal = static_cast<int64_t>(hdr.inconn) == -1;
        if (retry) {
            // A retry puts its existing entry back instead of making a new one. If the unique
            // value comes back as 0 the old entry has been freed, and the pointer must not be used
            // again.
            kept = reenqPendingReq(server, &hdr, sconn);
            if (hdr.cli_unique_value == 0) retry = nullptr;  // freed by the re-insertion
        } else {
            kept = enqPendingReq(server, &hdr, conn, message, true, sconn);
        }
        recorded = hdr.cli_unique_value != 0;
        LOG_DBG("\n\n req_type %d\n\n", hdr.nonblocking);
        if (!internal && !recorded) {
            // An answer without an entry is never delivered: the request
            // would wait for ever, so it is refused now.
            refuse(kNoEntry);
            free(message);
            if (route.removed_ctx) put_ctx_back(hdr, route.ctx_handle, node);
            return;
        }
        if (get_e2e_sess_handle(sconn, &e2e) != 0) {
            LOG_ERR("Failed to get e2e for connection");
            failed = true;
        }
    }
    if (!failed) {
        uint32_t rc = daemon_requests().send_e2e(sconn, &hdr, leg, static_cast<uint16_t>(leg_len), e2e);
        if (rc == 0) {
            // After a successful send the entry still needs message if it kept it; otherwise this
            // is the last owner.
            if (!kept) free(message);
            return;
        }
        LOG_ERR("e2e_encrypt_msg failed");
        // The entry must go before message is freed and the error is sent. Left in place, it would
        // point to freed memory and a server loss could answer the application again.
        if (recorded && !take_back_entry(server, hdr, kept, message)) return;
        if (kept) retry = nullptr;  // the copy is `message`, freed below
        if (route.removed_ctx) put_ctx_back(hdr, route.ctx_handle, node);
        // Only 1 leaves the answer to this function, through the refusal at the end. For other
        // failures the buffer is freed and the cluster-wide operation given up, with no second
        // answer.
        if (rc != 1) {
            free(message);
            if (hdr.op_ctx) ha_give_up_unanswered(hdr.op_ctx);
            return;  // already answered
        }
    } else if (recorded && !take_back_entry(server, hdr, kept, message)) {
        return;
    }
    LOG_ERR("Sending command to server failed");
    refuse(kMalformed);
    // Calling release() here would free the retry entry a second time. Without a recorded entry
    // both buffers still belong to this function, and release() is right.
    if (recorded) {
        free(message);  // the entry (and any retry entry) went with the removal
    } else {
        release();
    }
}
