// Initialisation, zeroisation, HSM information and its cache, node id, M
// values, configuration and policies of one server. The default group
// password of an initialisation is the SDK's to read (from the file its
// environment variable names); nothing of it passes through here.
#include <cstdio>
#include <cstring>

#include "client_helpers.h"
#include "hsm_ops.h"
#include "ops_common.h"
#include "server_table.h"
#include "zym2_hsm_admin.h"
#include "zym2_status.h"
#include "zym2_users.h"

namespace amberw {

namespace {

// Runs administrative requests against one server by two routes. Most functions select the server,
// make one SDK call on its session handle, print a failure and return the code. Two others send an
// operation code through own_request and let answer_verdict judge the reply. Results worth keeping
// go into the server record: the node id, the information block and one word of it; a new node id
// from an initialisation also goes into the cluster table.
constexpr uint16_t kOpInitDone = 149, kOpHsmInfo = 148;
constexpr size_t kReplyLen = 16, kHsmInfoAnswer = 732, kHsmInfoAt = 20, kHsmInfoWordAt = 188,
                 kHsmAdminSerialAt = 82, kHwMajorAt = 212, kHwMinorAt = 213;

// An SDK result in the Part's two texts: the utility's transport codes are
// negative, the HSM's statuses are not.
const char *sdk_result_text(uint32_t rc) {
    // Read as signed, 0xFFFFFFFF is -1 and takes the transport text, while a status such as 5
    // takes the HSM's.
    const int code = static_cast<int>(rc);
    return code < 0 ? result_to_string(code) : Zym2ResultAsString(rc);
}

}  // namespace

int zeroizeHSMCommand(ServerConn *s) {
    select_server(s);
    cmd_ctx.use_e2e = 0;  // the partition's end-to-end keys go with it
    uint32_t rc = Zym2ZeroizeHSM(s->session_handle);
    if (rc != 0) std::printf("zeroizeHSM failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

// Finds the entry by host name and port together, so that servers on one host stay apart. The
// first match is updated and the search ends; with no match, or a server without configuration,
// the table stays as it is.
void update_nodeid_in_cluster(const ServerConn *s, uint32_t node_id) {
    if (!s || !s->config) return;
    // Bounded by the table's capacity as well as by its count, so a count that is too large cannot
    // lead past the array.
    for (uint64_t i = 0; i < clust_info.count && i < static_cast<uint64_t>(kMaxServers); ++i) {
        ClusterNodeEntry &e = clust_info.nodes[i];
        if (strncmp(e.hostname, s->config->hostname, sizeof e.hostname) == 0 &&
            e.util_channel_port == static_cast<uint16_t>(s->config->port)) {
            e.nodeid = static_cast<uint16_t>(node_id);
            return;
        }
    }
}

int initHSMCommand(ServerConn *s, const HsmInitConfig *cfg, uint32_t node_id) {
    if (!s || !cfg) return -1;
    select_server(s);
    uint32_t rc = Zym2InitHSMCommon(s->session_handle, cfg);
    if (rc != 0) {
        std::printf("initHSM failed: %s\n", sdk_result_text(rc));
        return static_cast<int>(rc);
    }
    // The node id is recorded after the HSM has accepted the initialisation; a failed one leaves
    // the record and the cluster table unchanged.
    s->node_id = node_id;
    update_nodeid_in_cluster(s, node_id);
    return 0;
}

int initHSMDoneCommand(ServerConn *s) {
    Bytes answer;
    int rc = own_request(s, kOpInitDone, {}, kReplyLen, &answer);
    // With the connection gone, the HSM may or may not have carried out the request, so the text
    // says unknown instead of failed.
    if (rc == MGMT_ERR_CONN_LOST) {
        std::printf("initHSMDone status unknown: %s\n", result_to_string(rc));
        return rc;
    }
    return answer_verdict(
        rc, answer, kReplyLen,
        {"initHSMDone failed: %s\n", "initHSMDone failed: invalid response from server",
         "initHSMDone failed: %s\n"});
}

int getHSMInfoCommand(ServerConn *s, uint8_t *info_out) {
    Bytes answer;
    int rc = own_request(s, kOpHsmInfo, {}, kHsmInfoAnswer, &answer);
    rc =
        answer_verdict(rc, answer, kHsmInfoAnswer,
                       {"getHSMInfo failed: %s\n", "getHSMInfo failed: invalid reponse from server",
                        "getHSMInfo failed:%s\n"});
    // The fixed offsets below may be read only after a good verdict on the answer.
    if (rc != 0) return rc;
    // This offset counts from the start of the answer, so the word is byte 168 of the information
    // block. It is refreshed even when the caller passes no buffer.
    s->sess.hsm_info_word = get_be32(answer.data() + kHsmInfoWordAt);
    if (info_out) {
        // The block starts after 20 bytes and its 712 end exactly at the answer's 732. The
        // caller's buffer must hold all 712.
        std::memcpy(info_out, answer.data() + kHsmInfoAt, kHsmInfoLen);
        // One byte more than is copied, so the text is terminated for sscanf.
        char serial[35] = {};
        std::memcpy(serial, info_out + kHsmAdminSerialAt, 34);
        char major = 0, minor = 0;
        // Takes one character on each side of a dot: "3.1" stores the character codes 0x33 and
        // 0x31, not the numbers 3 and 1. Text such as "10.2" does not match, and the two bytes
        // then stay as the HSM sent them.
        if (std::sscanf(serial, "%c.%c", &major, &minor) == 2) {
            info_out[kHwMajorAt] = static_cast<uint8_t>(major);
            info_out[kHwMinorAt] = static_cast<uint8_t>(minor);
        }
    }
    return 0;
}

int getServerHSMInfo(ServerConn *s) {
    // An all-zero block means not read yet. A failed read does not write to the block, so the next
    // call asks the HSM again.
    if (!all_zero(s->hsm_info, sizeof s->hsm_info)) return 0;
    return getHSMInfoCommand(s, s->hsm_info);
}

// Changes the id on the HSM alone; the server record and the cluster table are not touched here.
int set_node_id(ServerConn *s, uint32_t node_id) {
    select_server(s);
    uint32_t rc = Zym2SetNodeId(s->session_handle, node_id);
    if (rc != 0) std::printf("setnodeID failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

// The SDK call takes the service and the value as one byte each, so callers must keep both within
// 0 to 255.
int set_m_value(ServerConn *s, uint32_t service, uint32_t m_value) {
    select_server(s);
    uint32_t rc = Zym2SetMValue(s->session_handle, static_cast<uint8_t>(service),
                                static_cast<uint8_t>(m_value));
    if (rc != 0) std::printf("setMValue failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

int get_m_value(ServerConn *s, uint32_t service, uint32_t *m_value) {
    select_server(s);
    // The SDK writes one byte, which is widened into the caller's word on success; after a failure
    // that word keeps its old value.
    uint8_t v = 0;
    uint32_t rc = Zym2GetMValue(s->session_handle, static_cast<uint8_t>(service), &v);
    if (rc != 0) {
        std::printf("getMValue failed: %s\n", result_to_string(static_cast<int>(rc)));
        return static_cast<int>(rc);
    }
    if (m_value) *m_value = v;
    return 0;
}

int setHSMConfigInfo(ServerConn *s, HsmConfigArgs *args) {
    if (!s || !args) {
        std::printf("setHSMConfig: Invalid server/arguments\n");
        return -1;
    }
    select_server(s);
    // The handle is overwritten on each call, so the caller need not fill it and can use one
    // argument record for several servers.
    args->handle = s->session_handle;
    uint32_t rc = Zym2SetHSMConfig(args);
    if (rc != 0) std::printf("setHSMConfig failed: %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

int setPolicyInfo(ServerConn *s, PolicyUpdate *args) {
    if (!s || !args) {
        std::printf("setPolicy: Invalid server/arguments\n");
        return -1;
    }
    select_server(s);
    args->handle = s->session_handle;
    uint32_t rc = Zym2SetPolicy(args);
    if (rc != 0) std::printf("setPolicy: failed : %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

int getPolicyInfo(ServerConn *s, PolicySetQuery *args) {
    if (!s || !args) {
        std::printf("getPolicyInfo: Invalid server/arguments\n");
        return -1;
    }
    select_server(s);
    // Whatever handle the query held is replaced by that of the server just selected.
    args->handle = s->session_handle;
    uint32_t rc = Zym2GetPolicySet(args);
    if (rc != 0)
        std::printf("getPolicyInfo: failed : %s\n", result_to_string(static_cast<int>(rc)));
    return static_cast<int>(rc);
}

}  // namespace amberw
