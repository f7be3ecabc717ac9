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
AW_PENDING(getkeydiffmap_end_func, "getKeyDiffMap")
AW_PENDING(loginhsm_cmd_end_func, "loginHSM")
AW_PENDING(logout_cmd_end_func, "logoutHSM")
AW_PENDING(createuser_cmd_end_func, "createUser")
AW_PENDING(deleteuser_cmd_end_func, "deleteUser")
AW_PENDING(unlockuser_cmd_end_func, "unlockUser")
AW_PENDING(listusers_end_cmd_func, "listUsers")
AW_PENDING(disableUserAccess_cmd_end_func, "disableUserAccess")
AW_PENDING(getcert_end_cmd_func, "getCert")
AW_PENDING(getcertreq_end_cmd_func, "getCertReq")
AW_PENDING(storecert_end_cmd_func, "storeCert")
AW_PENDING(removecert_end_cmd_func, "removeCert")
AW_PENDING(findallkeys_end_cmd_func, "findAllKeys")
AW_PENDING(storefixedkey_end_cmd_func, "storeFixedKey")
AW_PENDING(backup_partition_end_cmd_func, "backupPartition")
AW_PENDING(restore_partition_end_cmd_func, "restorePartition")
AW_PENDING(clone_end_cmd_func, "clone")
AW_PENDING(rename_pco_end_func, "renamePCO")
AW_PENDING(change_passwd_end_func, "changePswd")
AW_PENDING(set_m_val_end_cmd_func, "setMValue")
AW_PENDING(get_m_val_end_cmd_func, "getMValue")
AW_PENDING(getkeyinfo_end_func, "getKeyInfo")
AW_PENDING(getuserdiffmap_end_func, "getUserDiffMap")
AW_PENDING(getUserHash_end_func, "getUserHash")
AW_PENDING(getSingleUserHash_end_func, "getSingleUserHash")
AW_PENDING(setattribute_cmd_end_func, "setAttribute")
AW_PENDING(getattribute_cmd_end_func, "getAttribute")
AW_PENDING(listattributes_cmd_end_func, "listAttributes")
AW_PENDING(sharekey_cmd_end_func, "shareKey")
AW_PENDING(synckey_cmd_end_func, "syncKey")
AW_PENDING(syncuser_cmd_end_func, "syncUser")
AW_PENDING(gettoken_cmd_end_func, "getToken")
AW_PENDING(approvetoken_cmd_end_func, "approveToken")
AW_PENDING(deltoken_cmd_end_func, "delToken")
AW_PENDING(listtoken_cmd_end_func, "listTokens")
AW_PENDING(reg_mofn_pubkey_cmd_end_func, "registerMofnPubKey")
AW_PENDING(reg_quorum_pubkey_cmd_end_func, "registerQuorumPubKey")
AW_PENDING(gettokentimeout_cmd_end_func, "getTokenTimeout")
AW_PENDING(settokentimeout_cmd_end_func, "setTokenTimeout")
AW_PENDING(modifykeyowner_func, "modifyKeyOwner")
AW_PENDING(getChallenge_end_func, "getChallenge")
AW_PENDING(unlockCO_end_func, "unlockCO")
AW_PENDING(getUserInfo_end_func, "getUserInfo")
AW_PENDING(setUserAttributes_end_func, "setUserAttributes")
AW_PENDING(rotateCert_end_cmd_func, "rotateCert")
#undef AW_PENDING

}  // namespace amberw
