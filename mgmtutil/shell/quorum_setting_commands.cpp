// Quorum settings: registering a user's quorum public key (from a private
// key that signs the tag here, or from a public key with a signature made
// elsewhere), the token time-outs and the M value of a service.
#include <cstdio>
#include <cstring>

#include "caution_texts.h"
#include "cli_shell.h"
#include "client_helpers.h"
#include "command_handlers.h"
#include "quorum_files.h"
#include "quorum_ops.h"
#include "hsm_ops.h"
#include "server_table.h"
#include "zym2_status.h"

namespace amberw {

namespace {

// The setTokenTimeout result that earns the extra "Only a CO" line in server mode. The all-nodes
// path has no such case and prints the status text for any failure.
constexpr int kNotCo = 161;
// Bits of the mask passed last to setTokenTimeout. They are ORed together, so giving both
// time-outs sends 12, while giving the creation time-out alone sends 4.
constexpr uint32_t kSetCreation = 4, kSetApproval = 8;

// The operations hand back a plain int while Zym2ResultAsString takes the enum, so the cast is
// kept in one place.
const char *status_text(int rc) {
    return Zym2ResultAsString(static_cast<StatusCode>(rc));
}

// A header with more fields than the server count, then the driver.
template <typename... Fields>
void run_with_header(const AllNodesOp &op, const char *header, Fields... fields) {
    // Leaving here, before the header, avoids announcing a run on 0 nodes.
    if (is_connected_servers_cnt_zero()) return;
    // The node count is passed last, so the header must hold the conversions for the fields first,
    // in their order, and end with a %d for the count. With value 2, service 3 and 4 servers, the
    // M value header becomes "Setting M Value(2) for 3 on 4 nodes". The driver then gets a null
    // banner, because the heading is already out.
    std::printf(header, fields..., get_num_of_servers());
    run_on_all_nodes(op, nullptr);
}

// "CO" 2, "CU" 1, else 0.
uint32_t quorum_user_type(const char *word) {
    // The match is exact and case-sensitive: "co" gives 0, which both registration handlers
    // refuse.
    if (std::strcmp(word, "CO") == 0) return 2;
    if (std::strcmp(word, "CU") == 0) return 1;
    return 0;
}

// The arguments of one registration, in a shape that fits the driver's single void pointer. It
// owns nothing: the handlers keep the name, data, block and signature alive until run_registration
// returns, and any new caller must do the same.
struct Registration {
    const char *op_name;
    uint32_t user_type;
    const char *user;
    // Raw bytes with an explicit length, not a C string: the tag without its terminator for
    // registerMofnPubKey, the loaded text for registerQuorumPubKey.
    const uint8_t *data;
    uint32_t data_len;
    const uint8_t *block;
    const uint8_t *signature;
};

// Driver callback for one server. It prints its own result lines, which is why run_registration
// leaves the message formats of the operation null, and it returns the code for the driver to act
// on.
int register_on_node(ServerConn *s, void *arg) {
    auto *r = static_cast<Registration *>(arg);
    int rc =
        registerMofnPubKey(s, r->user_type, r->user, static_cast<uint32_t>(std::strlen(r->user)),
                           r->data, r->data_len, r->block, r->signature, r->op_name);
    if (rc == 0)
        std::printf("%s success on server %d(%s)\n", r->op_name, s->id, s->config->name);
    else
        std::printf("%s failed on server %d(%s)\n", r->op_name, s->id, s->config->name);
    return rc;
}

void run_registration(Registration *r) {
    // A null current server is what selects global mode here and in the handlers below.
    ServerConn *s = current_server();
    if (!s) {
        AllNodesOp op{register_on_node, r, nullptr, nullptr, nullptr, RetryForm::Unchecked, false};
        run_with_header(op, "%s on %d nodes\n", r->op_name);
        return;
    }
    int rc =
        registerMofnPubKey(s, r->user_type, r->user, static_cast<uint32_t>(std::strlen(r->user)),
                           r->data, r->data_len, r->block, r->signature, r->op_name);
    if (rc == 0)
        std::printf("%s success for %s\n", r->op_name, r->user);
    else
        std::printf("%s failed for %s: %s\n", r->op_name, r->user, result_to_string(rc));
}

void print_timeouts(uint32_t creation, uint32_t approval) {
    std::printf("Token Creation Timeout: %d sec\n", static_cast<int>(creation));
    std::printf("Token Approval Timeout: %d sec\n", static_cast<int>(approval));
}

// Needs no argument: the values are printed at once instead of being gathered, so each server's
// figures stand directly above its own success line.
int gettokentimeout_on_node(ServerConn *s, void *) {
    uint32_t creation = 0, approval = 0;
    int rc = getTokenTimeout(s, &creation, &approval);
    if (rc == 0) {
        print_timeouts(creation, approval);
        std::printf("getTokenTimeout success on server %d(%s)\n\n", s->id, s->config->hostname);
        return 0;
    }
    std::printf("getTokenTimeout failed on server %d(%s)\n\n", s->id, s->config->hostname);
    std::printf("message: %s\n", status_text(rc));
    return rc;
}

// Both time-outs travel together, and the mask in which tells which of them counts. One that was
// not given stays 0 with its bit clear.
struct Timeouts {
    int32_t creation, approval;
    uint32_t which;
};

// Reads the shared Timeouts without changing it, so each server, and any repeat of the call, gets
// the same values and mask.
int settokentimeout_on_node(ServerConn *s, void *arg) {
    auto *t = static_cast<Timeouts *>(arg);
    int rc = setTokenTimeout(s, t->creation, t->approval, t->which);
    if (rc == 0) {
        std::printf("setTokenTimeout success on server %d(%s)\n", s->id, s->config->hostname);
        return 0;
    }
    std::printf("setTokenTimeout failed on server %d(%s)\n", s->id, s->config->hostname);
    std::printf("message: %s\n", status_text(rc));
    return rc;
}

// Used in both directions: for a set, value is input; for a get, it is the slot the server's
// answer is written to.
struct MValue {
    uint32_t service, value;
};

// The answer lands in the one MValue shared by the whole run and the next server overwrites it, so
// it has to be printed before this returns.
int get_m_value_on_node(ServerConn *s, void *arg) {
    auto *m = static_cast<MValue *>(arg);
    int rc = get_m_value(s, m->service, &m->value);
    if (rc == 0) {
        std::printf("MValue of service %d[%s] on server %d : [%d]\n", m->service,
                    get_service_name_by_id(m->service), s->id, m->value);
        return 0;
    }
    std::printf("Getting mval for Service ID %d on node %d(%s) failed\n", m->service, s->id,
                s->config->hostname);
    std::printf("Error message: %s\n", status_text(rc));
    return rc;
}

int set_m_value_on_node(ServerConn *s, void *arg) {
    auto *m = static_cast<MValue *>(arg);
    int rc = set_m_value(s, m->service, m->value);
    if (rc == 0) {
        std::printf("setMValue success on server %d(%s)\n", s->id, s->config->hostname);
        return 0;
    }
    std::printf("Setting mval for Service ID %d on node %d(%s) failed\n", m->service, s->id,
                s->config->hostname);
    std::printf("Error message: %s\n", status_text(rc));
    return rc;
}

// True for 0 to 4 and 7 to 10. For example 4 passes, while 5, 6 and 11 do not. The argument is
// unsigned, so no lower bound is needed.
bool is_co_setting_service(uint32_t service) {
    return service <= 10 && service != 5 && service != 6;
}

}  // namespace

// The user type is checked before the caution, and the key is loaded only after consent, so a
// mistyped type costs no question and a refusal leaves the key file unread. The result is 0 on
// every path: success or failure shows only in the printed text.
int reg_mofn_pubkey_cmd_end_func(ParsedCommand *cmd) {
    const uint32_t type = quorum_user_type(cmd->string_values[1]);
    if (type == 0) {
        std::printf(
            "registerMofnPubKey failed: invalid user type, supported user types are CO/CU\n");
        return 0;
    }
    if (!confirm_caution(warning)) return 0;
    // Filled by load_mofn_key and then only pointed at by the Registration, so both arrays must
    // stay in this scope until run_registration is done.
    uint8_t block[kRsaBlockLen] = {}, signature[kRsaSignatureLen] = {};
    const char *tag = cmd->string_values[2];
    if (load_mofn_key(cmd->string_values[4], tag, block, signature) != 0) return 0;
    // The tag is registered by its text length without the terminator: "abc" gives a data_len of
    // 3.
    Registration r{"registerMofnPubKey",
                   type,
                   cmd->string_values[3],
                   reinterpret_cast<const uint8_t *>(tag),
                   static_cast<uint32_t>(std::strlen(tag)),
                   block,
                   signature};
    run_registration(&r);
    return 0;
}

// Same order of steps as reg_mofn_pubkey_cmd_end_func, but the argument slots differ: the user
// name is in slot 2 instead of 3, and slots 3 to 5 are the paths for the loader.
int reg_quorum_pubkey_cmd_end_func(ParsedCommand *cmd) {
    const uint32_t type = quorum_user_type(cmd->string_values[1]);
    if (type == 0) {
        std::printf(
            "registerQuorumPubKey failed: invalid user type, supported user types are CO/CU\n");
        return 0;
    }
    if (!confirm_caution(warning)) return 0;
    QuorumKeyFiles files;
    if (load_quorum_key_files(cmd->string_values[3], cmd->string_values[4], cmd->string_values[5],
                              &files) != 0)
        return 0;
    // The data, block and signature all point into files, which therefore has to outlive the run.
    Registration r{"registerQuorumPubKey",
                   type,
                   cmd->string_values[2],
                   files.text.data(),
                   static_cast<uint32_t>(files.text.size()),
                   files.block,
                   files.signature};
    run_registration(&r);
    return 0;
}

int gettokentimeout_cmd_end_func(ParsedCommand *) {
    ServerConn *s = current_server();
    if (!s) {
        AllNodesOp op{gettokentimeout_on_node, nullptr, nullptr, nullptr, nullptr,
                      RetryForm::Unchecked,    false};
        run_on_all_nodes(op, nullptr);
        return 0;
    }
    uint32_t creation = 0, approval = 0;
    if (getTokenTimeout(s, &creation, &approval) != 0) {
        std::printf("getTokenTimeout failed\n");
        return 0;
    }
    print_timeouts(creation, approval);
    std::printf("getTokenTimeout success\n");
    return 0;
}

// Either time-out may be given alone. All values are checked before a server is contacted, so a
// bad second value also stops a good first one. A creation time-out of 300 alone yields {300, 0,
// 4}.
int settokentimeout_cmd_end_func(ParsedCommand *cmd) {
    // Without this test an empty mask would be sent, asking the server to change nothing.
    if (!cmd->is_set[1] && !cmd->is_set[2]) {
        std::printf("setTokenTimeout [CreationTimeout] [-a ApprovalTimeout]\n");
        std::printf("Specify atleast one parameter\n");
        return 0;
    }
    Timeouts t{0, 0, 0};
    for (int i = 1; i <= 2; ++i) {
        if (!cmd->is_set[i]) continue;
        // The signed conversion lets one test refuse both 0 and values too large for int32_t:
        // 4294967295 turns into -1 and is rejected.
        const auto value = static_cast<int32_t>(cmd->u32_values[i]);
        if (value <= 0) {
            std::printf("\n Invalid timeout value\n");
            return 0;
        }
        (i == 1 ? t.creation : t.approval) = value;
        t.which |= i == 1 ? kSetCreation : kSetApproval;
    }
    ServerConn *s = current_server();
    if (!s) {
        AllNodesOp op{settokentimeout_on_node, &t,   nullptr, nullptr, nullptr,
                      RetryForm::Unchecked,    false};
        run_on_all_nodes(op, nullptr);
        return 0;
    }
    int rc = setTokenTimeout(s, t.creation, t.approval, t.which);
    if (rc == 0) {
        std::printf("setTokenTimeout success\n");
        return 0;
    }
    // Only adds a hint; the general failure line follows in either case.
    if (rc == kNotCo) std::printf("Only a CO can set the timeout values\n");
    std::printf("SetTokenTimeout failed\n");
    return 0;
}

int get_m_val_end_cmd_func(ParsedCommand *cmd) {
    MValue m{cmd->u32_values[1], 0};
    // An unsupported service is refused locally, before the mode is even looked at.
    if (!is_co_setting_service(m.service)) {
        std::printf("getMValue failed: RET_INVALID_MXN_SERVICE\n");
        return 0;
    }
    ServerConn *s = current_server();
    if (!s) {
        AllNodesOp op{get_m_value_on_node,  &m,   nullptr, nullptr, nullptr,
                      RetryForm::Unchecked, false};
        // The banner has the node count as its one conversion, so the driver can print it and
        // run_with_header is not needed.
        run_on_all_nodes(op, "getMValue on %d nodes\n");
        return 0;
    }
    if (get_m_value(s, m.service, &m.value) == 0)
        std::printf("MValue of service %d[%s]: %d\n", m.service, get_service_name_by_id(m.service),
                    m.value);
    return 0;
}

int set_m_val_end_cmd_func(ParsedCommand *cmd) {
    MValue m{cmd->u32_values[1], cmd->u32_values[2]};
    if (!confirm_caution(warning)) return 0;
    ServerConn *s = current_server();
    if (s) {
        if (set_m_value(s, m.service, m.value) == 0) std::printf("setMValue success\n");
        return 0;
    }
    // Placed after the server-mode branch on purpose: services 1 and 2 are refused for a global
    // run only and can still be set on a single server. gettoken_on_all_nodes applies the same
    // limit.
    if (m.service == 1 || m.service == 2) {
        std::printf("Cannot set m_value for service %d in global mode\n", m.service);
        std::printf("Global mode does not support BACKUP_BY_CO and CLONING services\n");
        return 0;
    }
    AllNodesOp op{set_m_value_on_node, &m, nullptr, nullptr, nullptr, RetryForm::B, false};
    // The value goes before the service, matching the order of the conversions in the header.
    run_with_header(op, "Setting M Value(%d) for %d on %d nodes\n", m.value, m.service);
    return 0;
}

}  // namespace amberw
