// Key modification (opcode 21): only a session key's conversion to a token
// key is accepted. The holder converts it, the daemon forgets it as the
// application's session key, then copies it as a masked object to every
// other usable server. The answer is the holder's; the copies' outcomes are
// in the per-node statuses. Every step runs under the operation's ctx_lock.
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "byte_order.h"
#include "daemon_conf.h"
#include "key_change.h"
#include "log.h"
#include "server_ctx.h"
#include "sess_keys.h"

namespace {

// Drives one key modification as a state machine: key_mod_sm_handler picks a step by the state in
// the private record, and each step moves that state on. The path runs from request check to the
// holder's answer, the masked export, the inserts on other servers and the end, and it stops early
// when a step fails or no copy can be sent. Two things tie the steps together: node_mask collects
// the nodes known to hold the token key, and reply_count is raised towards expected_count until
// the last awaited answer. Timeout and server loss end the operation through key_mod_incomplete.
constexpr uint32_t kBadInput = 0x4000021c;
constexpr uint32_t kKeyModNoMemory = 0x30000084;
constexpr uint32_t kNotSupported = 129;
// The request is a 40-byte part, then 6 bytes per buffer descriptor, then a 40-byte fixed input,
// then the attribute template.
constexpr uint32_t kReqPartLen = 40, kBufDescLen = 6, kFixedInputLen = 40;
constexpr uint32_t kTemplateEntryLen = 8;
constexpr uint32_t kMaskedHeaderLen = 20;  // the masked object's length at 16, the object at 20

KeyModPriv *key_mod_priv(OpContext *ctx) {
    return static_cast<KeyModPriv *>(ctx->priv);
}

void *create_key_mod_priv(void) {
    // The zeroed record matters: null masked and value pointers let destroy_key_mod_priv run after
    // any step, and a node_mask of 0 means that no server is known to hold the token key.
    void *p = std::calloc(1, sizeof(KeyModPriv));
    if (!p) LOG_ERR("Failed to allocate key generation priv data");
    return p;
}

void destroy_key_mod_priv(void *v) {
    auto *p = static_cast<KeyModPriv *>(v);
    if (!p) return;
    // The wipe covers the whole allocation rather than masked_len bytes, because masked_len stays
    // 0 until an export has been accepted.
    if (p->gen.key.masked) {
        // A masked object is still key material of the HSM's: wipe it.
        OPENSSL_cleanse(p->gen.key.masked, KEY_MASKED_MAX);
        std::free(p->gen.key.masked);
    }
    std::free(p->value);
    std::free(p);
}

// A node of HA_NODES or more is dropped, so callers may pass the number they have for an unknown
// server without testing it first.
void set_node(OpContext *ctx, uint32_t node, uint32_t status) {
    if (node < HA_NODES)
        ctx->node_status[node] = {static_cast<int32_t>(node), static_cast<int32_t>(status)};
}

// The attribute a template changes: its one entry's id. A template of more
// than one entry changes more than the token flag, and a token flag set to
// false converts nothing: both are reported as an unsupported change.
uint32_t changed_attribute(uint32_t count, const uint8_t *tmpl, uint32_t len) {
    if (len < kTemplateEntryLen) return 0;
    const uint32_t id = get_be32(tmpl);
    const uint32_t vlen = get_be32(tmpl + 4);
    // Subtracting is sound because len is at least 8 here. Returning 0 for the token attribute
    // makes the caller's comparison with kObjAttrToken fail, so the change is refused.
    if (count != 1 || vlen > len - kTemplateEntryLen) return id == kObjAttrToken ? 0 : id;
    if (id != kObjAttrToken) return id;
    // True as a number or as its decimal text: the text "0" (with its zero
    // byte) is false, as a zero byte is.
    bool set = false;
    for (uint32_t i = 0; i < vlen; ++i) {
        const uint8_t b = tmpl[kTemplateEntryLen + i];
        set = set || (b != 0 && b != '0');
    }
    // The value must fill the template exactly. With vlen 1 and a value byte of 1, a len of 9 is
    // accepted, while a len of 10 leaves a stray byte and gives 0. An empty value never sets the
    // flag, so it gives 0 too.
    return set && vlen + kTemplateEntryLen == len ? id : 0;
}

// The copy has ended: the holders are in the key's mask. A token key kept on
// fewer servers than the creation minimum is still answered 0 (the holder
// converted it), but it is reported with the nodes that lack it.
void report_short_copy(OpContext *ctx, const KeyModPriv *p) {
    const int32_t minimum = conf.create_object_minimum_nodes;
    // An empty mask means no conversion was confirmed, so there is no token key to report on. With
    // a mask of binary 101 and a minimum of 3, two holders are too few and the report is written.
    if (p->gen.key.node_mask == 0 || __builtin_popcount(p->gen.key.node_mask) >= minimum) return;
    std::string lacking;
    for (uint32_t n = 0; n < HA_NODES; ++n) {
        // Slots with a negative node_id belong to no node of this operation and are left out of
        // the list.
        if (ctx->node_status[n].node_id < 0 || (p->gen.key.node_mask >> n & 1)) continue;
        lacking += (lacking.empty() ? "" : ", ") + std::to_string(n);
    }
    LOG_ERR("Token key %lu is held by %d of the required %d servers; nodes without it: %s",
            static_cast<unsigned long>(p->gen.key.handle), __builtin_popcount(p->gen.key.node_mask),
            static_cast<int>(minimum), lacking.empty() ? "none known" : lacking.c_str());
}

// Ends the operation with an answer to the application. The state becomes DONE first, so
// key_mod_sm_handler ignores later events, and the key push carries the node mask gathered so far.
int finish_with_key_push(OpContext *ctx, KeyModPriv *p) {
    p->gen.state = KEY_CHG_ST_DONE;
    report_short_copy(ctx, p);
    send_key_status_to_clust_and_app(ctx);
    return 0;
}

// Used once the holder has converted the key but the copying cannot go on. The servers are still
// told of the change, reply_hdr.status stays 0 as the callers set it, and no answer is sent from
// here: -1 goes back to the caller instead.
int fail_with_key_push(OpContext *ctx, KeyModPriv *p) {
    send_key_push_to_cluster(ctx);
    p->gen.state = KEY_CHG_ST_DONE;
    report_short_copy(ctx, p);
    return -1;
}

// Ends a request before any key has changed, so no key push is sent. The precise cause goes in the
// node's status, while the reply header carries only HA_ST_FAILED.
int refuse(OpContext *ctx, KeyModPriv *p, uint32_t node, uint32_t node_status) {
    set_node(ctx, node, node_status);
    ctx->reply_hdr.status = HA_ST_FAILED;
    p->gen.state = KEY_CHG_ST_DONE;
    return -1;
}

int key_mod_request(OpContext *ctx, KeyModPriv *p, HaEvent *ev) {
    const char *fn = "key_mod_request_handler";
    ServerCtx *s = key_server_of(ev->server_conn);
    const uint32_t node = s ? get_server_nodeid(s) : HA_NODES;
    set_node(ctx, node, HA_ST_PENDING);
    if (node < HA_NODES) ctx->node_server[node] = s;

    const uint8_t *msg = ev->msg;
    const uint32_t len = ev->msg_size;
    uint32_t in = 0;
    // The two count bytes say how many descriptors lie before the fixed input. With counts 1 and 2
    // it starts at 40 + 6 * 3 = 58, so the message needs at least 98 bytes.
    if (msg && len >= kReqPartLen) in = kReqPartLen + kBufDescLen * (uint32_t{msg[1]} + msg[2]);
    // The order of the tests matters: in > len must be ruled out before len - in is computed,
    // since the unsigned difference would wrap.
    if (!msg || len < kReqPartLen || in > len || len - in < kFixedInputLen) {
        LOG_ERR_AS(fn, "Invalid input");
        return refuse(ctx, p, node, kBadInput);
    }
    const uint8_t *input = msg + in;
    // Within the fixed input the key handle is at 24, the attribute count at 32 and the template
    // length at 36; the template follows at 40.
    const uint32_t value_len = get_be32(input + 36);
    if (value_len > len - in - kFixedInputLen) {
        LOG_ERR_AS(fn, "Invalid attribute size");
        return refuse(ctx, p, node, kBadInput);
    }
    // A length of 0 leaves the pointer null and ends in the same refusal as a failed allocation,
    // so the copy below always has a buffer.
    uint8_t *value = value_len ? static_cast<uint8_t *>(std::malloc(value_len)) : nullptr;
    if (!value) {
        LOG_ERR_AS(fn, "Failed to allocate buffer");
        return refuse(ctx, p, node, kKeyModNoMemory);
    }
    std::memcpy(value, input + kFixedInputLen, value_len);
    p->gen.key.handle = get_be64(input + 24);
    // Routing puts the server's session in sess_handle and keeps the
    // application's in app_sess_handle.
    p->app_sess = ev->header.app_sess_handle ? ev->header.app_sess_handle : ctx->app_sess_handle;
    p->attr_id = changed_attribute(get_be32(input + 32), value, value_len);
    // The record owns the buffer from here on, so the refusal below need not free it;
    // destroy_key_mod_priv does.
    p->value = value;
    p->value_len = value_len;
    if (p->attr_id != kObjAttrToken) {
        LOG_ERR_AS(fn, "Modify Object Attribute (%d) is not supported",
                   static_cast<int>(p->attr_id));
        return refuse(ctx, p, node, kNotSupported);
    }
    LOG_ERR_AS(fn, "Application trying to modify token attribute");
    LOG_INF_AS(fn, "Converting session key %lu to token key",
               static_cast<unsigned long>(p->gen.key.handle));
    p->gen.state = KEY_CHG_ST_HOLDER;
    // The one answer awaited now is the holder's; the copies are added to the count when they are
    // sent.
    ctx->expected_count += 1;
    return -2;
}

int key_mod_holder_answer(OpContext *ctx, KeyModPriv *p, HaEvent *ev) {
    const char *fn = "key_mod_reply_handler";
    const unsigned long key = static_cast<unsigned long>(p->gen.key.handle);
    ServerCtx *s = key_server_of(ev->server_conn);
    KeySrvName d;
    key_srv_name(s, &d);
    if (update_op_common_data_no_lock(ctx, ev) != 0) {
        LOG_ERR_AS(fn,
                   "Updating common data in context failed for key %lu from node:%u [%s, %u], "
                   "partition name:%s",
                   key, d.node, d.host, d.port, d.partition);
        set_node(ctx, d.node, kKeyModNoMemory);
        ctx->reply_hdr.status = HA_ST_FAILED;
        key_op_done_to_server(ctx, s);
        p->gen.state = KEY_CHG_ST_DONE;
        return -1;
    }
    const uint32_t status = ev->header.status;
    // The holder's own code is kept in its node status, while the reply header is reduced to 0 or
    // HA_ST_FAILED.
    set_node(ctx, d.node, status);
    ctx->reply_hdr.status = 0;
    if (status != 0) {
        LOG_ERR_AS(fn,
                   "Failed to modify attribute of key:%lu fromnode:%u [%s, %u], partition "
                   "name:%s with error 0x%x",
                   key, d.node, d.host, d.port, d.partition, status);
        // Set before the op-done notice, which is built from a copy of reply_hdr.
        ctx->reply_hdr.status = HA_ST_FAILED;
        key_op_done_to_server(ctx, s);
        p->gen.state = KEY_CHG_ST_DONE;
        return -1;
    }
    LOG_INF_AS(fn, "Key %lu converted to token key", key);
    // A failure is only logged: the holder has already converted the key, so the operation must go
    // on.
    if (clear_sess_key(p->gen.key.handle, p->app_sess, -1) != 0)
        LOG_ERR_AS(fn, "Failed to clear session key %lu of app session 0x%x", key, p->app_sess);
    // Bit n stands for node n, so a holder on node 3 gives 8. The range test also keeps the shift
    // within the mask's width.
    p->gen.key.node_mask = d.node < HA_NODES ? 1u << d.node : 0;
    // This call also records the status of each other server that is not usable, which lets
    // report_short_copy name those nodes.
    if (!more_servers_to_send(ctx)) return finish_with_key_push(ctx, p);

    p->gen.key.masked = static_cast<uint8_t *>(std::calloc(1, KEY_MASKED_MAX));
    if (!p->gen.key.masked) {
        LOG_ERR_AS(fn, "Error in allocating key data for key:%lu", key);
        return fail_with_key_push(ctx, p);
    }
    // The holder's answer is counted here, before the export. The export itself is never added to
    // expected_count, so the two counts stay level while it is awaited.
    ctx->reply_count += 1;
    ctx->success_count += 1;
    set_node(ctx, d.node, HA_ST_PENDING);
    if (d.node < HA_NODES) ctx->node_server[d.node] = s;
    p->gen.state = KEY_CHG_ST_EXTRACT;
    uint32_t err = 0;
    if (extract_kdata_from_server(ctx, &p->gen.key, &err) != 0) {
        LOG_ERR_AS(fn, "Failed to extract the key data for key %lu. Response code:%d", key,
                   static_cast<int>(err));
        // The pending mark was for the export only; the conversion succeeded, so the node goes
        // back to 0.
        set_node(ctx, d.node, 0);
        return fail_with_key_push(ctx, p);
    }
    return 0;
}

int key_mod_extract_answer(OpContext *ctx, KeyModPriv *p, HaEvent *ev) {
    const char *fn = "key_mod_kdata_reply_handler";
    const unsigned long key = static_cast<unsigned long>(p->gen.key.handle);
    KeySrvName d;
    key_srv_name(key_server_of(ev->server_conn), &d);
    // The node's status tells of the conversion, not of the export, so it becomes 0 even if the
    // export failed.
    set_node(ctx, d.node, 0);
    ctx->reply_hdr.status = 0;
    const uint32_t status = ev->header.status;
    const uint8_t *body = ev->msg;
    const uint32_t len = ev->msg_size;
    const bool has_length = body && len >= kMaskedHeaderLen;
    const uint32_t object_len = has_length ? get_be32(body + 16) : 0;
    // The stated length must fit the limit and the body that came.
    const bool fits = object_len <= KEY_MASKED_MAX && object_len <= len - kMaskedHeaderLen;
    if (status == 0 && has_length && fits) {
        std::memcpy(p->gen.key.masked, body + kMaskedHeaderLen, object_len);
        p->gen.key.masked_len = object_len;
        LOG_INF_AS(fn,
                   "Extract masked object success for key %lu from node %u [%s, %u], partition "
                   "name:%s",
                   key, d.node, d.host, d.port, d.partition);
        p->gen.state = KEY_CHG_ST_INSERT;
        const uint32_t sent = insert_key_on_cluster(ctx, &p->gen.key, nullptr, 0);
        // With no insert sent no answer would come to end the operation, so it ends here.
        if (sent == 0) return finish_with_key_push(ctx, p);
        // With one holder answer counted and two inserts sent, expected_count goes from 1 to 3.
        ctx->expected_count += sent;
        return 0;
    }
    if (status == 0 && has_length)
        LOG_ERR_AS(fn,
                   "ExtractMaskedObjectResponse length is more than %d for key %lu from node %u "
                   "[%s, %u], partition name:%s",
                   static_cast<int>(KEY_MASKED_MAX), key, d.node, d.host, d.port, d.partition);
    else if (status == 0)
        LOG_ERR_AS(fn,
                   "Extract masked object got NULL response for key %lu from node: %u [%s, %u], "
                   "partition name:%s",
                   key, d.node, d.host, d.port, d.partition);
    else
        LOG_ERR_AS(fn,
                   "Extract masked object failed with response code 0x%x for key %lu from node "
                   "%u [%s, %u], partition name:%s",
                   status, key, d.node, d.host, d.port, d.partition);
    return fail_with_key_push(ctx, p);
}

int key_mod_insert_answer(OpContext *ctx, KeyModPriv *p, HaEvent *ev) {
    const char *fn = "key_mod_sync_reply_handler";
    const unsigned long key = static_cast<unsigned long>(p->gen.key.handle);
    KeySrvName d;
    key_srv_name(key_server_of(ev->server_conn), &d);
    const uint32_t status = ev->header.status;
    // The returned handle takes bytes 16 to 23, hence the minimum of 24. Both handles are compared
    // without the session bit, so 0x20105 and 0x105 match.
    const bool taken = status == 0 && ev->msg && ev->msg_size >= 24 &&
                       key_plain(get_be64(ev->msg + 16)) == key_plain(p->gen.key.handle);
    if (!ha_node_awaited(ctx, d.node)) {
        // Its loss was counted: not again, but a copy it took is held.
        LOG_ERR_AS(fn, "Insert answer 0x%x from node %u after its loss was counted", status,
                   d.node);
        if (taken && d.node < HA_NODES) {
            p->gen.key.node_mask |= 1u << d.node;
            ctx->success_count += 1;
        }
        return 0;
    }
    // Each awaited node must be counted once only: the end is found by equality with
    // expected_count, and a count that passed it would never match.
    ctx->reply_count += 1;
    set_node(ctx, d.node, status);
    ctx->reply_hdr.status = 0;
    // A success status with a body too short for a handle, or with another handle, does not count
    // as a copy. The node is marked failed and stays out of the mask.
    if (status == 0 && ev->msg && ev->msg_size && !taken) {
        LOG_ERR_AS(fn,
                   "Insert of key %lu on node %u [%s, %u], partition name:%s returned handle %lu",
                   key, d.node, d.host, d.port, d.partition,
                   static_cast<unsigned long>(ev->msg_size >= 24 ? get_be64(ev->msg + 16) : 0));
        set_node(ctx, d.node, HA_ST_FAILED);
    } else if (taken) {
        LOG_INF_AS(fn,
                   "Modify attribute sync reply for key %lu from node %u [%s, %u], partition "
                   "name:%s status:%u",
                   key, d.node, d.host, d.port, d.partition, status);
        ctx->success_count += 1;
        if (d.node < HA_NODES) p->gen.key.node_mask |= 1u << d.node;
    } else if (status == 0) {
        LOG_ERR_AS(fn,
                   "Insert masked object got NULL response for key %lu from node: %u [%s, %u], "
                   "partition name:%s",
                   key, d.node, d.host, d.port, d.partition);
        set_node(ctx, d.node, HA_ST_FAILED);
    } else {
        LOG_ERR_AS(fn, "Insert Object failed on server %u [%s, %u], partition name:%s for key %lu",
                   d.node, d.host, d.port, d.partition, key);
    }
    // Failed copies count as answers too, so one server's refusal does not hold up the end.
    if (ctx->reply_count != ctx->expected_count) return 0;
    LOG_DBG_AS(fn, "Got response from all servers");
    return finish_with_key_push(ctx, p);
}

int key_mod_sm_handler(OpContext *ctx, HaEvent *ev) {
    KeyModPriv *p = key_mod_priv(ctx);
    switch (p->gen.state) {
        case KEY_CHG_ST_REQUEST:
            return key_mod_request(ctx, p, ev);
        case KEY_CHG_ST_HOLDER:
            return key_mod_holder_answer(ctx, p, ev);
        case KEY_CHG_ST_EXTRACT:
            return key_mod_extract_answer(ctx, p, ev);
        case KEY_CHG_ST_INSERT:
            return key_mod_insert_answer(ctx, p, ev);
        // An event that arrives after the end is dropped, so nothing is answered twice.
        case KEY_CHG_ST_DONE:
            return 0;
        default:
            LOG_ERR("Invalid key modification state %d", static_cast<int>(p->gen.state));
            p->gen.state = KEY_CHG_ST_DONE;
            return -1;
    }
}

int key_mod_timeout(OpContext *ctx) {
    KeyModPriv *p = key_mod_priv(ctx);
    if (p->gen.state == KEY_CHG_ST_EXTRACT) {
        // The holder converted the key whatever its export does.
        for (ClusterStatusEntry &e : ctx->node_status)
            if (static_cast<uint32_t>(e.status) == HA_ST_PENDING) {
                e.status = 0;
                break;
            }
    }
    key_mod_incomplete(ctx, HA_CAUSE_TIMEOUT);
    return 0;
}

// Counts a lost server as having answered, except during the export, when the holder's answer is
// already in reply_count. The counts are level then, so losing the holder ends the operation at
// once.
void key_mod_server_close(OpContext *ctx, ServerCtx *server) {
    KeyModPriv *p = key_mod_priv(ctx);
    if (p->gen.state == KEY_CHG_ST_DONE) return;
    const uint32_t node = get_server_nodeid(server);
    if (p->gen.state == KEY_CHG_ST_EXTRACT) {
        set_node(ctx, node, 0);  // the holder has the converted key
    } else {
        set_node(ctx, node, HA_ST_SERVER_LOST);
        ctx->reply_count += 1;
    }
    if (ctx->reply_count < ctx->expected_count) return;
    LOG_INF("Last server for HA context %p closed.Sending response to app",
            static_cast<void *>(ctx));
    key_mod_incomplete(ctx, HA_CAUSE_SERVER_LOST);
}

}  // namespace

// Common end for timeout and server loss. The DONE test keeps a finished operation from being
// answered again, and the key push still names the nodes known to hold the key; if the holder
// never answered, that mask is 0.
void key_mod_incomplete(OpContext *ctx, int cause) {
    KeyModPriv *p = key_mod_priv(ctx);
    if (p->gen.state == KEY_CHG_ST_DONE) return;
    LOG_ERR("Key modification (0x%x) is incomplete for key %lu", static_cast<unsigned>(ctx->opcode),
            static_cast<unsigned long>(p->gen.key.handle));
    set_ha_error_status(ctx, cause);
    finish_with_key_push(ctx, p);
}

const HaOpHandlers kKeyModHandlers = {
    .create_priv = create_key_mod_priv,
    .destroy_priv = destroy_key_mod_priv,
    .timeout = key_mod_timeout,
    .server_close = key_mod_server_close,
    .sm_handler = key_mod_sm_handler,
    .get_key_handles = nullptr,
};
