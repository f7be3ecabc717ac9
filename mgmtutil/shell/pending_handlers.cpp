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
AW_PENDING(loginhsm_cmd_end_func, "loginHSM")
AW_PENDING(logout_cmd_end_func, "logoutHSM")
AW_PENDING(createuser_cmd_end_func, "createUser")
AW_PENDING(deleteuser_cmd_end_func, "deleteUser")
AW_PENDING(unlockuser_cmd_end_func, "unlockUser")
AW_PENDING(listusers_end_cmd_func, "listUsers")
AW_PENDING(disableUserAccess_cmd_end_func, "disableUserAccess")
AW_PENDING(getpartinfo_end_cmd_func, "getPartitionInfo")
AW_PENDING(set_node_id_end_cmd_func, "setnodeID")
AW_PENDING(rename_pco_end_func, "renamePCO")
AW_PENDING(change_passwd_end_func, "changePswd")
AW_PENDING(getuserdiffmap_end_func, "getUserDiffMap")
AW_PENDING(getUserHash_end_func, "getUserHash")
AW_PENDING(getSingleUserHash_end_func, "getSingleUserHash")
AW_PENDING(getpolicy_end_func, "getPolicy")
AW_PENDING(setpolicy_end_func, "setPolicy")
AW_PENDING(generatekek_cmd_end_func, "generateKEK")
AW_PENDING(syncuser_cmd_end_func, "syncUser")
AW_PENDING(set_auditudd_cmd_end_func, "setAuditUDD")
AW_PENDING(get_auditudd_cmd_end_func, "getAuditUDD")
AW_PENDING(listKBKSlots_cmd_end_func, "listKBKSlots")
AW_PENDING(setKBKPrimary_cmd_end_func, "setKBKPrimary")
AW_PENDING(setHSMConfig_end_func, "setHSMConfig")
AW_PENDING(getChallenge_end_func, "getChallenge")
AW_PENDING(unlockCO_end_func, "unlockCO")
AW_PENDING(getConfigPreGenCacheSize_end_func, "getConfigPreGenCacheSize")
AW_PENDING(getPreGenCacheSize_end_func, "getPreGenCacheSize")
AW_PENDING(setConfigPreGenCacheSize_end_func, "setConfigPreGenCacheSize")
AW_PENDING(getUserInfo_end_func, "getUserInfo")
AW_PENDING(setUserAttributes_end_func, "setUserAttributes")
AW_PENDING(smAppCtrl_cmd_end_func, "smAppCtrl")
AW_PENDING(smAppDelete_cmd_end_func, "smAppDelete")
AW_PENDING(smAppDiagInfo_cmd_end_func, "smAppDiagInfo")
AW_PENDING(smAppUpdate_cmd_end_func, "smAppUpdate")
#undef AW_PENDING

}  // namespace amberw
