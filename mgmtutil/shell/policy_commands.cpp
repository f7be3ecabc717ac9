// The partition's policies, the HSM configuration settings and the audit
// user-defined data the SDK attaches to the next request.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "caution_texts.h"
#include "cli_shell.h"
#include "client_helpers.h"
#include "command_handlers.h"
#include "hsm_ops.h"
#include "ops_common.h"
#include "zym2_api.h"
#include "zym2_hsm_admin.h"
#include "zym2_status.h"

namespace amberw {

namespace {

// Shows and sets partition policies, sets an HSM configuration value, and writes and reads the
// audit record. The policy and configuration handlers read their arguments and then split: in
// server mode they call the node function for current_server(), otherwise they describe the work
// in an AllNodesOp and leave the loop to run_on_all_nodes. Settings reach the callbacks as a void
// pointer to the handler's locals, which the callback casts back to its type. The two audit
// handlers call the SDK directly, whatever the mode.
constexpr int kDisconnected = 6;
constexpr size_t kPolicyReadLen = 4096, kPolicyWriteLen = 1024, kEntryHead = 8;
constexpr uint32_t kFirstPcoPolicy = 512, kTwoValuedPolicy = 522, kBlockDeleteUser = 1;

// A server-mode command on a disconnected server says so and ends.
bool connected_or_said(ServerConn *s) {
    if (s->connected) return true;
    std::printf("Server %d(%s) is disconnected\n", s->id, s->config->hostname);
    return false;
}

// The entries of a policy set as the HSM sent them, walked by its count
// inside the `len` bytes it filled; false when they run past the end.
bool read_policy_entries(const uint8_t *buf, size_t len, uint32_t count,
                         std::vector<PolicyEntry> *out) {
    // at never passes len, so the unsigned len - at cannot wrap round. This holds because the head
    // and then the value are tested before at moves over them.
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (len - at < kEntryHead) return false;
        PolicyEntry e{};
        e.type = get_be32(buf + at);
        e.kind = get_be32(buf + at + 4);
        at += kEntryHead;
        // kind serves as the value's length in bytes. An entry with kind 1 takes 8 + 1 = 9 bytes,
        // so two of them need 18; with len 17 the second is refused here.
        if (e.kind > len - at) return false;
        // A value longer than the field is cut to fit, yet at moves on by the full length, so the
        // next head is read from the right place. A shorter one leaves the rest zero.
        std::memcpy(e.value, buf + at, e.kind < sizeof e.value ? e.kind : sizeof e.value);
        at += e.kind;
        out->push_back(e);
    }
    return true;
}

int get_policy_info_node(ServerConn *s) {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kPolicyReadLen]());
    if (!buf) {
        std::printf("getPolicy: memory allocation failed \n");
        return static_cast<int>(kNoMemory);
    }
    PolicySetQuery q{0, 0, static_cast<uint16_t>(kPolicyReadLen), buf.get()};
    int rc = getPolicyInfo(s, &q);
    if (rc != 0) return rc;
    std::vector<PolicyEntry> entries;
    // Capped at the buffer's size, so the walk stays inside the allocation whatever length came
    // back.
    const size_t filled = q.len < kPolicyReadLen ? q.len : kPolicyReadLen;
    if (q.count == 0 || !read_policy_entries(buf.get(), filled, q.count, &entries)) {
        std::printf("getPolicy : Invalid number of policies\n");
        // Both cases print the same line, but an empty set gives 0 while entries that overrun the
        // data give an error status.
        return q.count == 0 ? 0 : static_cast<int>(kOutOfBounds);
    }
    int pco = 0;
    // The comparison adds 1 or 0. Ids below 512 are neither counted nor printed: ids 511, 512 and
    // 522 give a total of 2.
    for (const PolicyEntry &e : entries) pco += e.type >= kFirstPcoPolicy;
    if (pco == 0) {
        std::printf("getPolicy : No policies are enabled to set/configure \n");
        return 0;
    }
    std::printf("getPolicy : Number of policies - %d\n", pco);
    std::printf("\n\t%-53s %s\n", "ID", "Value");
    for (const PolicyEntry &e : entries)
        if (e.type >= kFirstPcoPolicy) print_policy_str(&e, s->session_handle);
    std::printf("\n\n");
    return 0;
}

int policy_on(ServerConn *s, void *) {
    std::printf("\t\t\t*** Server %d  ***\n\n", s->id);
    return get_policy_info_node(s);
}

struct PolicySetting {
    uint32_t id;
    uint8_t value;
};

int set_policy_info_node(ServerConn *s, const PolicySetting &p) {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kPolicyWriteLen]());
    if (!buf) {
        std::printf("setPolicy: memory allocation failed \n");
        return static_cast<int>(kNoMemory);
    }
    // The entry is laid over the start of the zeroed buffer and carries a one-byte value. update
    // only points into buf, so buf must live until setPolicyInfo returns.
    auto *entry = reinterpret_cast<PolicyData *>(buf.get());
    entry->first = p.id;
    entry->len = 1;
    entry->data[0] = p.value;
    PolicyUpdate update{0, entry};
    int rc = setPolicyInfo(s, &update);
    if (rc == 0) std::printf("setPolicy: success \n");
    return rc;
}

int set_policy_on(ServerConn *s, void *arg) {
    std::printf("\t*** Server %d ***\n", s->id);
    // arg must point to a PolicySetting; setpolicy_end_func passes its local one.
    return set_policy_info_node(s, *static_cast<PolicySetting *>(arg));
}

int set_hsm_config_info_node(ServerConn *s, void *arg) {
    // A fresh copy for each server, so a call that changes the arguments cannot alter what the
    // next server gets.
    HsmConfigArgs args = *static_cast<HsmConfigArgs *>(arg);
    return setHSMConfigInfo(s, &args);
}

}  // namespace

int getpolicy_end_func(ParsedCommand *) {
    if (!in_server_mode()) {
        AllNodesOp op{policy_on, nullptr,      nullptr, "getPolicy on node %d(%s) failed\n",
                      nullptr,   RetryForm::A, false};
        run_on_all_nodes(op, "getPolicy Info on %d nodes\n");
        return 0;
    }
    ServerConn *s = current_server();
    // A disconnected server is the one case with a non-zero result; the status of the read itself
    // is not passed on.
    if (!connected_or_said(s)) return kDisconnected;
    get_policy_info_node(s);
    return 0;
}

int setpolicy_end_func(ParsedCommand *cmd) {
    // These stand when an argument is missing: the value becomes 1, while id 0 is refused just
    // below.
    uint32_t id = 0, value = 1;
    libcommand_uint32val(cmd, 1, &id);
    if (id == 0) {
        std::printf("\nsetPolicy: Invalid id value\n");
        return 0;
    }
    if (libcommand_is_value_set(cmd, 2)) libcommand_uint32val(cmd, 2, &value);
    // Values 0 and 1 pass for any id, 2 only for policy 522: 523 with 2 and 522 with 3 are
    // refused. The limit also means the cast to uint8_t below loses nothing.
    if (value >= 2 && !(value == 2 && id == kTwoValuedPolicy)) {
        std::printf("\nsetPolicy: Invalid value\n");
        return 0;
    }
    PolicySetting p{id, static_cast<uint8_t>(value)};
    if (!in_server_mode()) {
        AllNodesOp op{set_policy_on, &p,           nullptr, "setPolicy on node %d(%s) failed\n",
                      nullptr,       RetryForm::A, false};
        run_on_all_nodes(op, "setPolicy Info on %d nodes\n");
        return 0;
    }
    ServerConn *s = current_server();
    if (!connected_or_said(s)) return kDisconnected;
    set_policy_info_node(s, p);
    return 0;
}

int setHSMConfig_end_func(ParsedCommand *cmd) {
    print_message_and_read_confirmation(warning, nullptr, false);
    HsmConfigArgs args{0, 0, 0};
    libcommand_uint32val(cmd, 1, &args.type);
    if (libcommand_is_value_set(cmd, 2)) libcommand_uint32val(cmd, 2, &args.value);
    // For this type a typed value is overridden: entering 0 still sends 1.
    if (args.type == kBlockDeleteUser) {
        args.value = 1;
        std::printf("\nEnabling the block_delete_user config with value 1\n");
    }
    if (!in_server_mode()) {
        AllNodesOp op{set_hsm_config_info_node,
                      &args,
                      "setHSMConfig success on server %d(%s)\n",
                      "setHSMConfig failed on server %d(%s)\n",
                      nullptr,
                      RetryForm::A,
                      false};
        run_on_all_nodes(op, "setHSMConfig Info on %d nodes\n");
        return 0;
    }
    ServerConn *s = current_server();
    if (!connected_or_said(s)) return kDisconnected;
    if (set_hsm_config_info_node(s, &args) == 0) std::printf("setHSMConfig success\n");
    return 0;
}

int set_auditudd_cmd_end_func(ParsedCommand *cmd) {
    // Zeroed, so without arguments a record of length 0 is sent.
    AuditUddRecord rec{};
    if (libcommand_is_value_set(cmd, 1)) {
        const char *data = libcommand_string(cmd, 1);
        // Looking one byte past the maximum tells a text of exactly AUDIT_UDD_MAX bytes, which is
        // accepted, from a longer one without scanning all of it.
        size_t len = strnlen(data, AUDIT_UDD_MAX + 1);
        if (len > AUDIT_UDD_MAX) {
            std::printf("Invalid UDD length\n");
            return 0;
        }
        rec.length = static_cast<uint32_t>(len);
        std::memcpy(rec.data, data, len);
        if (libcommand_is_value_set(cmd, 2)) {
            // The second argument is looked at only when the first is given, and nothing but "c"
            // is accepted.
            if (std::strcmp(libcommand_string(cmd, 2), "c") != 0) {
                std::printf("Invalid argument\n");
                return 0;
            }
            rec.clear_on_use = 1;
        }
    }
    uint32_t rc = Zym2SetAuditUDD(&rec);
    if (rc != 0)
        std::printf("Zym2SetAuditUDD failed: %s\n", result_to_string(static_cast<int>(rc)));
    else
        std::printf("Zym2SetAuditUDD success\n");
    return 0;
}

int get_auditudd_cmd_end_func(ParsedCommand *) {
    AuditUddRecord rec{};
    uint32_t rc = Zym2GetAuditUDD(&rec);
    std::printf("\n\tZym2GetAuditUDD returned: 0x%02x : %s\n", rc, Zym2ResultAsString(rc));
    if (rc != 0) return 0;
    // One byte more than the most that is copied, all zero, so the text is terminated even when
    // the record is full.
    char text[AUDIT_UDD_MAX + 1] = {};
    std::memcpy(text, rec.data, rec.length < AUDIT_UDD_MAX ? rec.length : AUDIT_UDD_MAX);
    std::printf("\tUDD string: %s\n\tclear_on_use: %d\n", text, rec.clear_on_use);
    return 0;
}

}  // namespace amberw
