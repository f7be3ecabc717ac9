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
AW_PENDING(loginhsm_cmd_end_func, "loginHSM")
AW_PENDING(logout_cmd_end_func, "logoutHSM")
AW_PENDING(createuser_cmd_end_func, "createUser")
AW_PENDING(deleteuser_cmd_end_func, "deleteUser")
AW_PENDING(unlockuser_cmd_end_func, "unlockUser")
AW_PENDING(listusers_end_cmd_func, "listUsers")
AW_PENDING(disableUserAccess_cmd_end_func, "disableUserAccess")
AW_PENDING(rename_pco_end_func, "renamePCO")
AW_PENDING(change_passwd_end_func, "changePswd")
AW_PENDING(getuserdiffmap_end_func, "getUserDiffMap")
AW_PENDING(getUserHash_end_func, "getUserHash")
AW_PENDING(getSingleUserHash_end_func, "getSingleUserHash")
AW_PENDING(syncuser_cmd_end_func, "syncUser")
AW_PENDING(getChallenge_end_func, "getChallenge")
AW_PENDING(unlockCO_end_func, "unlockCO")
AW_PENDING(getUserInfo_end_func, "getUserInfo")
AW_PENDING(setUserAttributes_end_func, "setUserAttributes")
#undef AW_PENDING

}  // namespace amberw
