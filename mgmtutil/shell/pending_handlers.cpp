// Least form of the command families' handlers: each names its command
// and does nothing, so the grammar, help and completion are whole.
#include <cstdio>

#include "command_handlers.h"

namespace amberw {

namespace {

int not_available(const char *word) {
    std::printf("%s: not available yet\n", word);
    std::fflush(stdout);
    return 0;
}

}  // namespace

#define AW_PENDING(fn, word)        \
    int fn(ParsedCommand *) {       \
        return not_available(word); \
    }
AW_PENDING(gethsminfo_cmd_end_func, "getHSMInfo")
AW_PENDING(inithsm_cmd_end_func, "initHSM")
AW_PENDING(zeroizehsm_cmd_end_func, "zeroizeHSM")
AW_PENDING(getcert_end_cmd_func, "getCert")
AW_PENDING(getcertreq_end_cmd_func, "getCertReq")
AW_PENDING(storecert_end_cmd_func, "storeCert")
AW_PENDING(removecert_end_cmd_func, "removeCert")
AW_PENDING(getpartinfo_end_cmd_func, "getPartitionInfo")
AW_PENDING(set_node_id_end_cmd_func, "setnodeID")
AW_PENDING(set_m_val_end_cmd_func, "setMValue")
AW_PENDING(get_m_val_end_cmd_func, "getMValue")
AW_PENDING(getpolicy_end_func, "getPolicy")
AW_PENDING(setpolicy_end_func, "setPolicy")
AW_PENDING(generatekek_cmd_end_func, "generateKEK")
AW_PENDING(gettoken_cmd_end_func, "getToken")
AW_PENDING(approvetoken_cmd_end_func, "approveToken")
AW_PENDING(deltoken_cmd_end_func, "delToken")
AW_PENDING(listtoken_cmd_end_func, "listTokens")
AW_PENDING(reg_mofn_pubkey_cmd_end_func, "registerMofnPubKey")
AW_PENDING(reg_quorum_pubkey_cmd_end_func, "registerQuorumPubKey")
AW_PENDING(gettokentimeout_cmd_end_func, "getTokenTimeout")
AW_PENDING(settokentimeout_cmd_end_func, "setTokenTimeout")
AW_PENDING(set_auditudd_cmd_end_func, "setAuditUDD")
AW_PENDING(get_auditudd_cmd_end_func, "getAuditUDD")
AW_PENDING(listKBKSlots_cmd_end_func, "listKBKSlots")
AW_PENDING(setKBKPrimary_cmd_end_func, "setKBKPrimary")
AW_PENDING(setHSMConfig_end_func, "setHSMConfig")
AW_PENDING(getConfigPreGenCacheSize_end_func, "getConfigPreGenCacheSize")
AW_PENDING(getPreGenCacheSize_end_func, "getPreGenCacheSize")
AW_PENDING(setConfigPreGenCacheSize_end_func, "setConfigPreGenCacheSize")
AW_PENDING(rotateCert_end_cmd_func, "rotateCert")
AW_PENDING(smAppCtrl_cmd_end_func, "smAppCtrl")
AW_PENDING(smAppDelete_cmd_end_func, "smAppDelete")
AW_PENDING(smAppDiagInfo_cmd_end_func, "smAppDiagInfo")
AW_PENDING(smAppUpdate_cmd_end_func, "smAppUpdate")
#undef AW_PENDING

}  // namespace amberw
